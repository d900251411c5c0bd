/*
 * Supplies the Linux versions of the descriptor, process and browser helpers. The descriptor
 * helpers keep pipes and sockets from leaking into child processes. Executable paths are read from
 * the exe links under /proc, while a parent's pid comes from ps_parent_pid. The process and
 * browser objects are made at first use and shared by their callers.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/errors.hpp"
#include "platform/command_stand_ins.hpp"
#include "platform/descriptors.hpp"
#include "platform/interfaces.hpp"
#include "platform/system.hpp"

namespace velmora {

std::optional<long> ps_parent_pid(pid_t pid);

// pipe2 sets close-on-exec as it makes the pipe, which leaves no gap in which a child started by
// another thread could inherit the ends.
void open_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno("pipe", errno);
}

int open_local_stream_socket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw_errno("socket", errno);
  return fd;
}

// Best effort: on a bad descriptor F_GETFD returns -1 and nothing more is done. Other descriptor
// flags are kept.
void mark_close_on_exec(int fd) noexcept {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Returns 0 or an error number and leaves errno out of it. The child performs file actions in the
// order they were added, so an action that duplicates a descriptor from 3 upwards has to be added
// before this one.
int inherit_only_standard_descriptors(posix_spawn_file_actions_t& actions, posix_spawnattr_t&) noexcept {
  // glibc runs this as close_range(3, ~0U) in the child, or closes one by one where the kernel lacks it.
  return ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

std::filesystem::path own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw Failure(FailureKind::io, "Cannot find own executable: " + ec.message());
  return p;
}

namespace {

class LinuxProcesses final : public ProcessQueries {
 public:
  std::optional<long> parent_pid(pid_t pid) override { return ps_parent_pid(pid); }
  std::optional<std::string> command_path(pid_t pid) override {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    // The process has ended, or this user may not read its link.
    if (ec) return std::nullopt;
    return p.string();
  }
};

class LinuxBrowser final : public Browser {
 public:
  bool open(const std::string& url) override {
    // The first opener found executable decides the result: when it exits with an error, the other
    // one is not tried.
    for (const char* opener : {"/usr/bin/xdg-open", "/usr/local/bin/xdg-open"}) {
      if (::access(command_to_run(opener).c_str(), X_OK) == 0)
        return system_commands().run(opener, {url}, std::chrono::seconds(10)).status == 0;
    }
    return false;
  }
};

}  // namespace

ProcessQueries& system_processes() {
  static LinuxProcesses instance;
  return instance;
}

Browser& system_browser() {
  static LinuxBrowser instance;
  return instance;
}

std::string interface_listing_program() {
  for (const char* program : {"/sbin/ifconfig", "/usr/sbin/ifconfig", "/bin/ifconfig", "/usr/bin/ifconfig"})
    if (::access(program, X_OK) == 0) return program;
  return "/sbin/ifconfig";  // running it then fails with the system's text
}

}  // namespace velmora
