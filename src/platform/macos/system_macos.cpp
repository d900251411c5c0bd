#include <fcntl.h>
#include <libproc.h>
#include <mach-o/dyld.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <cerrno>

#include <vector>

#include "common/errors.hpp"
#include "platform/descriptors.hpp"
#include "platform/interfaces.hpp"
#include "platform/system.hpp"

namespace velmora {

// macOS has neither pipe2 nor the socket type flags, so the flags follow in a second call. Programs
// started by this process inherit nothing they are not given (start_program closes the rest in the
// child), which covers the gap between the two calls.
void open_pipe(int fds[2]) {
  if (::pipe(fds) != 0) throw_errno("pipe", errno);
  if (::fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0) {
    // Saved before the closes, which may overwrite errno.
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    throw_errno("fcntl", e);
  }
}

int open_local_stream_socket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) throw_errno("socket", errno);
  int one = 1;  // no SIGPIPE when the peer goes away mid-write
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) {
    int e = errno;
    ::close(fd);
    throw_errno("socket", e);
  }
  return fd;
}

void mark_close_on_exec(int fd) noexcept {
  // Keeps the other descriptor flags; a descriptor that cannot be read is left alone, as there is
  // no way to report it.
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::filesystem::path own_executable() {
  uint32_t size = 0;
  // Without a buffer the call only stores the size it needs, so the second call fits.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) throw Failure(FailureKind::io, "Cannot find own executable");
  // The reported path may be relative or hold dot segments; symbolic links stay unresolved.
  return std::filesystem::absolute(buf.data()).lexically_normal();
}

namespace {

// The process table asked of the kernel, with the answers `ps -o ppid= -o comm=` gives, without
// starting ps: the desktop check asks every 5 seconds, and a laptop runs on its battery.
class MacProcesses final : public ProcessQueries {
 public:
  std::optional<long> parent_pid(pid_t pid) override {
    if (pid <= 0) return std::nullopt;
    int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
    struct kinfo_proc info {};
    std::size_t length = sizeof info;
    // A process that is gone gives success with nothing filled in.
    if (::sysctl(mib, 4, &info, &length, nullptr, 0) != 0 || length != sizeof info) return std::nullopt;
    return static_cast<long>(info.kp_eproc.e_ppid);
  }
  // The executable's full path; none for a process that has ended or may not be examined.
  std::optional<std::string> command_path(pid_t pid) override {
    if (pid <= 0) return std::nullopt;
    char path[PROC_PIDPATHINFO_MAXSIZE];
    int length = ::proc_pidpath(pid, path, sizeof path);
    if (length <= 0) return std::nullopt;
    return std::string(path, static_cast<std::size_t>(length));
  }
};

class MacBrowser final : public Browser {
 public:
  bool open(const std::string& url) override {
    auto r = system_commands().run("/usr/bin/open", {url}, std::chrono::seconds(10));
    if (r.status != 0) throw_command_failed("/usr/bin/open", {url}, r.status);
    return true;
  }
};

}  // namespace

ProcessQueries& system_processes() {
  static MacProcesses instance;
  return instance;
}

Browser& system_browser() {
  static MacBrowser instance;
  return instance;
}

std::string interface_listing_program() { return "/sbin/ifconfig"; }

}  // namespace velmora
