// The process table read from the kernel gives the answers ps gives, for live processes on this machine
// (one whose path holds blanks among them) and for one that has ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/commands.hpp"
#include "platform/process_table.hpp"
#include "platform/system.hpp"

extern char** environ;

namespace velmora {
namespace {

namespace fs = std::filesystem;

// What ps says of a process: its parent and, where ps names it (`exe` on Linux, `comm` on macOS), the
// executable's full path; `name` is `comm`, the program's name on Linux.
struct PsView {
  long parent = 0;
  std::string name;
  std::string path;  // empty when ps cannot say
};

std::optional<PsView> ps_view(pid_t pid) {
  auto row = ps_process_row(pid);
  if (!row) return std::nullopt;
  PsView view{row->parent_pid, row->command, {}};
#ifdef __APPLE__
  view.path = row->command;
#else
  auto r = system_commands().run("/bin/ps", {"-p", std::to_string(pid), "-o", "exe="}, std::chrono::seconds(5));
  if (r.status != 0) return std::nullopt;
  std::string exe = r.out;
  while (!exe.empty() && (exe.back() == '\n' || exe.back() == ' ')) exe.pop_back();
  while (!exe.empty() && exe.front() == ' ') exe.erase(exe.begin());
  if (exe.starts_with("/")) view.path = exe;
#endif
  return view;
}

// A running copy of sleep; ended and reaped when the test ends.
struct Child {
  explicit Child(const fs::path& program) {
    std::string path = program.string();
    std::string seconds = "60";
    char* argv[] = {path.data(), seconds.data(), nullptr};
    // posix_spawn returns once the new program runs: its executable is the copy from then on.
    if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid = -1;
  }
  ~Child() { end(); }
  void end() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  pid_t pid = -1;
};

class ProcessTable : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("vl process table " + std::to_string(::getpid()));
    fs::create_directories(folder);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  fs::path folder;
};

TEST_F(ProcessTable, AnswersAsPsDoesForLiveProcesses) {
  fs::path sleep = fs::exists("/bin/sleep") ? fs::path("/bin/sleep") : fs::path("/usr/bin/sleep");
  fs::path copy = folder / "a program with blanks";
  fs::copy_file(sleep, copy);
  fs::permissions(copy, fs::perms::owner_all);
  Child spaced(copy);
  ASSERT_GT(spaced.pid, 0);
  Child plain(sleep);
  ASSERT_GT(plain.pid, 0);

  auto& processes = system_processes();
  const pid_t pids[] = {::getpid(), ::getppid(), 1, spaced.pid, plain.pid};
  for (pid_t pid : pids) {
    SCOPED_TRACE("pid " + std::to_string(pid));
    auto ps = ps_view(pid);
    ASSERT_TRUE(ps);
    EXPECT_EQ(processes.parent_pid(pid), ps->parent);
    auto path = processes.command_path(pid);
    if (ps->path.empty()) {
      EXPECT_FALSE(path) << *path;  // ps may not examine it either
    } else {
      EXPECT_EQ(path, ps->path);
#ifndef __APPLE__
      // Linux's comm is the first 15 bytes of the executable's name (ps's output trimmed).
      std::string comm = fs::path(*path).filename().string().substr(0, 15);
      while (!comm.empty() && comm.back() == ' ') comm.pop_back();
      EXPECT_EQ(comm, ps->name);
#endif
    }
    auto row = system_process_row(pid);
    if (path) {
      ASSERT_TRUE(row);
      EXPECT_EQ(row->parent_pid, ps->parent);
      EXPECT_EQ(row->command, *path);
    }
  }
  EXPECT_EQ(processes.command_path(spaced.pid), fs::canonical(copy).string());
  EXPECT_EQ(processes.parent_pid(spaced.pid), ::getpid());
}

TEST_F(ProcessTable, KnowsNothingOfAProcessThatHasEnded) {
  fs::path sleep = fs::exists("/bin/sleep") ? fs::path("/bin/sleep") : fs::path("/usr/bin/sleep");
  Child child(sleep);
  ASSERT_GT(child.pid, 0);
  pid_t pid = child.pid;
  child.end();
  child.pid = -1;
  EXPECT_FALSE(ps_view(pid));
  auto& processes = system_processes();
  EXPECT_FALSE(processes.parent_pid(pid));
  EXPECT_FALSE(processes.command_path(pid));
  EXPECT_FALSE(system_process_row(pid));
  for (pid_t bad : {0, -1}) {
    EXPECT_FALSE(processes.parent_pid(bad));
    EXPECT_FALSE(processes.command_path(bad));
  }
}

}  // namespace
}  // namespace velmora
