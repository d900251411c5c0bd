#include "platform/commands.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/errors.hpp"
#include "platform/command_stand_ins.hpp"
#include "platform/descriptors.hpp"
#include "platform/program_start.hpp"

namespace velmora {

namespace {

class SystemCommands final : public Commands {
 public:
  CommandResult run(const std::string& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds timeout) override {
    int out_pipe[2], err_pipe[2];
    open_pipe(out_pipe);
    try {
      open_pipe(err_pipe);
    } catch (...) {
      ::close(out_pipe[0]);
      ::close(out_pipe[1]);
      throw;
    }
    std::vector<std::string> argv;
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramStart how;
    how.out = out_pipe[1];
    how.err = err_pipe[1];
    pid_t pid = -1;
    int rc = start_program(command_to_run(program), argv, how, pid);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
      ::close(out_pipe[0]);
      ::close(err_pipe[0]);
      throw Failure(FailureKind::command, "Cannot run " + program + ": " + std::strerror(rc), rc);
    }

    CommandResult result;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    bool timed_out = false;
    int open_fds = 2;
    while (open_fds > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      int n = ::poll(fds, 2, static_cast<int>(left.count()));
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[8192];
        ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
        if (r > 0) {
          (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
        } else if (r == 0 || errno != EINTR) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open_fds;
        }
      }
    }
    for (auto& f : fds)
      if (f.fd >= 0) ::close(f.fd);
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) throw Failure(FailureKind::timeout, "Command timed out: " + program);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
  }
};

}  // namespace

Commands& system_commands() {
  static SystemCommands instance;
  return instance;
}

void throw_command_failed(const std::string& program, const std::vector<std::string>& args, int status) {
  std::string line = program;
  for (const auto& a : args) line += " " + a;
  throw Failure(FailureKind::command, "Command failed: " + line + " (exit status " + std::to_string(status) + ")", status);
}

}  // namespace velmora
