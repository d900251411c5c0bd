// The project methods of the router's local method table.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "async/jobs.hpp"

#include "bridge/bridge.hpp"
#include "bridge/project_creation.hpp"
#include "bridge/projects.hpp"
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

// Creation and status queries as one step on the services' project thread, one after the other: a
// creation waits on the desktop for many seconds and the worker pool must not wait behind it. A step
// whose session has ended by the time its turn comes does not run.
LocalHandler on_project_thread(std::function<bj::value(ProjectCreation&, const LocalCall&)> step) {
  return [step = std::move(step)](LocalCall& call) -> asio::awaitable<bj::value> {
    ProjectCreation& c = creation(call);
    LocalCall copy;  // only what the step reads
    copy.params = call.params;
    copy.paths = call.paths;
    copy.ended = call.ended;
    auto job = [step, &c, copy]() -> bj::value {
      if (copy.ended.stop_requested()) throw Failure(FailureKind::cancelled, "Phone session ended");
      return step(c, copy);
    };
    auto where = call.services->project_work ? call.services->project_work : call.services->workers;
    co_return co_await worker_work(std::move(where), std::move(job));
  };
}

}  // namespace

void add_project_methods(LocalMethodTable& table) {
  table.emplace("mobile/folders/list", project_operation(blocking_step(
                                           [](const bj::value& params, const HostPaths& paths) -> bj::value {
                                             return folders(paths, params);
                                           })));
  // Creation holds the operations file's lock across the desktop's trust conversation and the open
  // command; status queries wait on that lock.
  table.emplace("mobile/projects/create", project_operation(on_project_thread(
                                              [](ProjectCreation& c, const LocalCall& call) -> bj::value {
                                                return c.create(call.paths, call.params, call.ended);
                                              })));
  table.emplace("mobile/projects/status", project_operation(on_project_thread(
                                              [](ProjectCreation& c, const LocalCall& call) -> bj::value {
                                                return c.status(call.paths, call.params);
                                              })));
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
