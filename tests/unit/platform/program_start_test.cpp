#include "platform/program_start.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/commands.hpp"
#include "platform/descriptor_limit.hpp"

namespace velmora {
namespace {

// Runs `body` in a child process (it changes the process's limits) and returns its text: empty when
// all went well, "SKIP: ..." when the machine cannot set up the case.
std::string in_child(const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    std::string text;
    try {
      text = body();
    } catch (const std::exception& e) {
      text = std::string("threw: ") + e.what();
    }
    ssize_t ignored = ::write(out[1], text.data(), text.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

// The service raises its own soft limit; what it starts (commands, the browser opener, the desktop app
// server) gets back the one the service started with, and none of its descriptors.
TEST(ProgramStart, AChildGetsTheOriginalDescriptorLimitAndNoneOfOurDescriptors) {
  std::string outcome = in_child([]() -> std::string {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return "getrlimit failed";
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1024) return "SKIP: hard limit below 1024";
    limit.rlim_cur = 512;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit failed";
    if (raise_descriptor_limit() <= 512) return "SKIP: the limit cannot be raised";
    if (original_descriptor_limit() != 512) return "the original limit was not kept";
    int leaked = ::open("/dev/null", O_RDONLY);  // without close-on-exec, as a library might open one
    auto r = system_commands().run("/bin/sh", {"-c", "ulimit -Sn; [ -e /dev/fd/" + std::to_string(leaked) + " ] && echo leaked"},
                                   std::chrono::seconds(10));
    if (r.status != 0 && r.out != "512\n") return "exit " + std::to_string(r.status) + ": " + r.out + r.err;
    if (r.out != "512\n") return "child saw: " + r.out;
    return "";
  });
  if (outcome.starts_with("SKIP: ")) GTEST_SKIP() << outcome;
  EXPECT_EQ(outcome, "");
}

TEST(ProgramStart, AProgramThatCannotRunGivesTheExecFailure) {
  pid_t pid = -1;
  ProgramStart how;
  EXPECT_EQ(start_program("/nonexistent/program", {"/nonexistent/program"}, how, pid), ENOENT);
  EXPECT_EQ(pid, -1);
}

}  // namespace
}  // namespace velmora
