// The project methods of the router's local method table.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "async/jobs.hpp"

#include "router/router.hpp"
#include "projects/project_creation.hpp"
#include "projects/projects.hpp"
#include "common/errors.hpp"

namespace velmora {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// The process's project creation; handlers run for sessions that always have one.
ProjectCreation& creation(const LocalCall& call) {
  if (!call.services || !call.services->projects) throw Failure(FailureKind::runtime, "Project creation is not available");
  return *call.services->projects;
}

LocalMethod project_operation(LocalHandler handler) {
  LocalMethod m;
  m.handler = std::move(handler);
  m.as_is = true;
  m.handled = FILE_SYSTEM | REFUSAL | RUNTIME | TIMEOUT;
  m.failure_reply = LocalMethod::FailureReply::status_result;
  m.failure_as_is = true;
  return m;
}

// Where creation's and status queries' steps run: the services' project thread, since a creation's
// open command waits many seconds and the worker pool must not wait behind it.
boost::asio::any_io_executor project_work(const LocalCall& call) {
  return call.services->project_work ? call.services->project_work : call.services->workers;
}

}  // namespace

void add_project_methods(LocalMethodTable& table) {
  table.emplace("mobile/folders/list", project_operation(blocking_step(
                                           [](const bj::value& params, const HostPaths& paths) -> bj::value {
                                             return folders(paths, params);
                                           })));
  // Creation holds the operations file's lock across the desktop's trust conversation and the open
  // command; status queries wait on that lock.
  table.emplace("mobile/projects/create", project_operation([](LocalCall& call) -> asio::awaitable<bj::value> {
                  ProjectCreation& c = creation(call);
                  co_return co_await c.create(project_work(call), call.paths, call.params);
                }));
  table.emplace("mobile/projects/status", project_operation([](LocalCall& call) -> asio::awaitable<bj::value> {
                  ProjectCreation& c = creation(call);
                  co_return co_await c.status(project_work(call), call.paths, call.params);
                }));
  table.emplace("mobile/projects/removals", project_operation([](LocalCall& call) -> asio::awaitable<bj::value> {
                  ProjectCreation& c = creation(call);
                  auto job = [&c, paths = call.paths]() -> bj::value { return c.removals(paths); };
                  co_return co_await worker_work(call.services->workers, std::move(job));
                }));

  // A state file that cannot be read ends the session (the desktop is not usable).
  LocalMethod list;
  list.handler = blocking_step([](const bj::value&, const HostPaths& paths) -> bj::value { return projects(paths); });
  table.emplace("mobile/projects/list", std::move(list));
}

}  // namespace velmora
