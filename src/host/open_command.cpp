// The `open` command: make sure a service of this version runs (starting one in the background), then
// open a fresh bootstrap link in the browser.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/errors.hpp"
#include "host/console_link.hpp"
#include "host/control.hpp"
#include "host/host.hpp"
#include "host/host_state.hpp"
#include "platform/descriptors.hpp"
#include "platform/program_start.hpp"
#include "platform/system.hpp"

namespace velmora {

namespace {

// Starts `run --no-browser` in a session of its own, input from the null device, output appended to
// service.log (mode 0600).
pid_t start_background_service(const HostPaths& paths) {
  const auto log = paths.service_log();
  UniqueFd out(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!out) throw_errno("open " + log.string(), errno);
  if (::fchmod(out.get(), 0600) != 0) throw_errno("chmod " + log.string(), errno);
  const std::string exe = own_executable().string();
  ProgramStart how;
  how.out = out.get();
  how.new_session = true;
  pid_t pid = -1;
  int rc = start_program(exe, {exe, "run", "--no-browser"}, how, pid);
  if (rc != 0) throw Failure(FailureKind::io, "Cannot start " + exe + ": " + std::strerror(rc), rc);
  return pid;
}

}  // namespace

void open_management() {
  const auto& paths = PATHS();
  paths.prepare();

  bool running = false;
  auto version = running_version(paths.control_socket(), running);
  // An empty version also differs from HOST_VERSION, so a service that answers without reporting
  // one is replaced too.
  if (running && version != std::string(HOST_VERSION)) {
    try {
      control(paths.control_socket(), "stop");
    } catch (const std::exception& e) {
      // The old service may have ended between the two requests; that is the wanted result, not an
      // error.
      if (!no_service(e)) throw;
    }
    running = false;
    wait_socket_gone(paths.control_socket(), "原连接组件未退出，未启动第二个服务");
  }

  if (!running) {
    pid_t child = start_background_service(paths);
    bool ready = false;
    bool child_done = false;
    // The pauses alone add up to 100 times 200 ms, 20 seconds; the time spent in the requests
    // comes on top.
    for (int i = 0; i < WAIT_ATTEMPTS && !ready; ++i) {
      bool answered = false;
      auto v = running_version(paths.control_socket(), answered);
      if (answered && v == std::string(HOST_VERSION)) {
        ready = true;
        break;
      }
      int status = 0;
      // Polls without blocking, and child_done prevents a second wait on a pid already reaped. A
      // non-zero exit or a signal fails at once, while after exit status 0 the loop keeps asking
      // the socket, since another service may answer there.
      if (!child_done && ::waitpid(child, &status, WNOHANG) == child) {
        child_done = true;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
          throw Failure(FailureKind::io, "后台服务启动失败，请查看组件运行目录中的 service.log");
      }
      std::this_thread::sleep_for(ATTEMPT_GAP);
    }
    if (!ready) throw Failure(FailureKind::timeout, "后台服务未在限定时间内就绪");
  }

  auto reply = control(paths.control_socket(), "open");
  auto* url = reply.if_contains("url");
  if (!url || !url->is_string()) throw Failure(FailureKind::protocol, "Invalid control response");
  open_console_link(paths, std::string(url->get_string()));
}

}  // namespace velmora
