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
#include "support/child_process.hpp"

namespace velmora {
namespace {

// The service raises its own soft limit; what it starts (commands, the browser opener, the desktop app
// server) gets back the one the service started with, and none of its descriptors.
TEST(ProgramStart, AChildGetsTheOriginalDescriptorLimitAndNoneOfOurDescriptors) {
  std::string outcome = testing::in_child([]() -> std::string {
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
