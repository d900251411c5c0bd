// The project methods of the router's local method table.
#include <boost/json/value.hpp>

#include "bridge/bridge.hpp"
#include "bridge/project_creation.hpp"
#include "bridge/projects.hpp"
#include "common/errors.hpp"

namespace velmora {

namespace bj = boost::json;

namespace {

// The process's project creation; handlers run for sessions that always have one.
ProjectCreation& creation(const LocalCall& call) {
  if (!call.services || !call.services->projects) throw Failure(FailureKind::runtime, "Project creation is not available");
  return *call.services->projects;
}

// Worker methods answered with a status failure result, non-ASCII as it is either way.
LocalMethod project_operation(std::function<bj::value(LocalCall&)> handler,
                              LocalMethod::RunsOn runs_on = LocalMethod::RunsOn::worker) {
  LocalMethod m;
  m.runs_on = runs_on;
  m.handler = std::move(handler);
  m.as_is = true;
  m.handled = FILE_SYSTEM | REFUSAL | RUNTIME | TIMEOUT;
  m.failure_reply = LocalMethod::FailureReply::status_result;
  m.failure_as_is = true;
  return m;
}

}  // namespace

void add_project_methods(LocalMethodTable& table) {
  table.emplace("mobile/folders/list",
                project_operation([](LocalCall& call) -> bj::value { return folders(call.paths, call.params); }));
  // Creation holds the operations file's lock across the desktop's trust conversation and the open
  // command; status queries wait on that lock: both on the project thread.
  table.emplace("mobile/projects/create", project_operation(
                                              [](LocalCall& call) -> bj::value {
                                                return creation(call).create(call.paths, call.params, call.ended);
                                              },
                                              LocalMethod::RunsOn::projects));
  table.emplace("mobile/projects/status", project_operation(
                                              [](LocalCall& call) -> bj::value {
                                                return creation(call).status(call.paths, call.params);
                                              },
                                              LocalMethod::RunsOn::projects));
  table.emplace("mobile/projects/removals", project_operation([](LocalCall& call) -> bj::value {
                  return creation(call).removals(call.paths);
                }));

  // Read on the loop: the state file is small and the phone waits for nothing else meanwhile. A state
  // file that cannot be read ends the session (the desktop is not usable).
  LocalMethod list;
  list.runs_on = LocalMethod::RunsOn::loop;
  list.handler = [](LocalCall& call) -> bj::value { return projects(call.paths); };
  table.emplace("mobile/projects/list", std::move(list));
}

}  // namespace velmora
