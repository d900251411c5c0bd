#include "platform/program_start.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/descriptor_limit.hpp"
#include "platform/descriptors.hpp"

extern char** environ;

namespace velmora {

namespace {

// Between fork and exec only async-signal-safe calls: the parent may have had other threads.
[[noreturn]] void become(const char* path, char* const* argv, const ProgramStart& how, int report, long bound,
                         long soft) noexcept {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  if (how.new_session) ::setsid();
  int null = ::open("/dev/null", O_RDWR);
  int out = how.out >= 0 ? how.out : null;
  int err = how.err >= 0 ? how.err : out;
  int e = 0;
  if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) e = errno;
  if (e == 0) {
    close_descriptors_from_three(bound, report);
    if (soft > 0) {
      rlimit limit{};
      if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && static_cast<rlim_t>(soft) < limit.rlim_cur) {
        limit.rlim_cur = static_cast<rlim_t>(soft);
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
    }
    ::execve(path, argv, environ);
    e = errno;
  }
  ssize_t ignored = ::write(report, &e, sizeof e);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

int start_program(const std::string& path, const std::vector<std::string>& argv, const ProgramStart& how,
                  pid_t& pid) noexcept {
  try {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int report[2];
    open_pipe(report);  // close-on-exec: it closes itself when the exec succeeds
    rlimit limit{};
    long bound = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                     ? static_cast<long>(limit.rlim_cur)
                     : 65536;
    const long soft = original_descriptor_limit();
    pid_t child = ::fork();
    if (child < 0) {
      int e = errno;
      ::close(report[0]);
      ::close(report[1]);
      return e;
    }
    if (child == 0) become(path.c_str(), args.data(), how, report[1], bound, soft);
    ::close(report[1]);
    int e = 0;
    ssize_t n;
    while ((n = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof e) && e != 0) {
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
      return e;
    }
    pid = child;
    return 0;
  } catch (...) {
    return ENOMEM;
  }
}

}  // namespace velmora
