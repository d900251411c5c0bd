/*
 * Runs a program with posix_spawn and collects its two outputs through pipes until both close or
 * the deadline passes, then reaps the child and returns its status. Both pipes are polled
 * together, since a child blocked on a full pipe that nobody reads would never finish. Every path
 * after a successful spawn goes through waitpid before returning or throwing, so no zombie is left
 * behind.
 */
#include "platform/commands.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/errors.hpp"
#include "platform/command_stand_ins.hpp"
#include "platform/descriptors.hpp"

extern char** environ;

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
      // The first pipe is closed by hand because plain descriptors have no destructor to do it.
      throw;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    std::vector<char*> argv;
    // argv[0] stays the requested program even when command_to_run picks another path to execute.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    pid_t pid = -1;
    const std::string path = command_to_run(program);
    // The program gets the three descriptors above and nothing else of ours, even a socket another
    // thread has just opened and not yet marked close-on-exec.
    int rc = inherit_only_standard_descriptors(fa, attr);
    if (rc == 0) rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // posix_spawn returns its error number instead of setting errno, so `rc` goes into the
    // message.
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
    // End of file arrives only once every write end is closed, which is why the parent closed its
    // own copies above.
    while (open_fds > 0) {
      // Recomputed from the fixed deadline each round, so output or interrupted calls do not
      // extend the timeout.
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
        // A hang-up is also answered with a read, since buffered output may remain; only a read of
        // 0 or a real error closes the pipe.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[8192];
        ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
        if (r > 0) {
          (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
        } else if (r == 0 || errno != EINTR) {
          ::close(fds[i].fd);
          // poll ignores negative descriptors, so the other pipe can go on alone.
          fds[i].fd = -1;
          --open_fds;
        }
      }
    }
    for (auto& f : fds)
      if (f.fd >= 0) ::close(f.fd);
    // The kill must come before waitpid, which would otherwise wait for the program to end by
    // itself.
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) throw Failure(FailureKind::timeout, "Command timed out: " + program);
    // A program ended by signal 15 reports 128 + 15 = 143.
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
