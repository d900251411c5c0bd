#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "common/errors.hpp"
#include "platform/command_stand_ins.hpp"
#include "platform/descriptors.hpp"
#include "platform/interfaces.hpp"
#include "platform/system.hpp"

namespace velmora {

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

std::filesystem::path own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw Failure(FailureKind::io, "Cannot find own executable: " + ec.message());
  return p;
}

namespace {

// The process table read from /proc, with the answers `ps -o ppid=` and `ps -o exe=` give, without
// starting ps: the desktop check asks every 5 seconds.
class LinuxProcesses final : public ProcessQueries {
 public:
  std::optional<long> parent_pid(pid_t pid) override {
    if (pid <= 0) return std::nullopt;
    auto stat = read_small("/proc/" + std::to_string(pid) + "/stat");
    // "pid (name) state ppid ...": the name may hold blanks and parentheses, so the fields after it
    // start past the last ')'.
    auto close = stat ? stat->rfind(')') : std::string::npos;
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    auto state = rest.find_first_not_of(' ');
    auto gap = state == std::string_view::npos ? state : rest.find(' ', state);
    if (gap == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(gap + 1);
    long parent = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
    if (ec != std::errc() || end == rest.data() || (end != rest.data() + rest.size() && *end != ' '))
      return std::nullopt;
    return parent;
  }
  // The executable's path, as the kernel keeps it (blanks and all); none for a process that has ended
  // or whose executable may not be examined.
  std::optional<std::string> command_path(pid_t pid) override {
    if (pid <= 0) return std::nullopt;
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p.string();
  }

 private:
  // A /proc file of at most a few KiB; none when it cannot be read.
  static std::optional<std::string> read_small(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[1024];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || text.size() > 16384) {
        ::close(fd);
        if (n < 0) return std::nullopt;
        return text;
      }
      text.append(buf, static_cast<std::size_t>(n));
    }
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
