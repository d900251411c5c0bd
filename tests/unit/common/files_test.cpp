#include "common/files.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "support/child_process.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

class AtomicWriteTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }

  // Every name in the folder but the target's.
  std::set<std::string> others() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path() != target) names.insert(entry.path().filename().string());
    return names;
  }

  // The random part keeps test runs at the same time out of each other's folders. dir must be
  // declared before target, which is built from it.
  const fs::path dir = fs::temp_directory_path() / ("vl-files-" + random_token().substr(0, 8));
  const fs::path target = dir / "desktop.json";
};

TEST_F(AtomicWriteTest, ReplacesTheTargetWithMode0600AndLeavesNoSibling) {
  EXPECT_FALSE(read_file(target).has_value());
  write_file_atomic(target, "{\"enabled\":true}");
  write_file_atomic(target, "{}");
  EXPECT_EQ(read_file(target), "{}");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask 07777 includes the setuid, setgid and sticky bits, so these must be clear too.
  EXPECT_EQ(st.st_mode & 07777, 0600);
  EXPECT_TRUE(others().empty());

  // A rename that cannot happen (the name is a folder holding something) fails and removes its sibling.
  fs::create_directories(dir / "blocked.json" / "inside");
  EXPECT_THROW(write_file_atomic(dir / "blocked.json", "new"), Failure);
  EXPECT_EQ(others(), std::set<std::string>{"blocked.json"});
}

TEST_F(AtomicWriteTest, WritersInThreadsAndProcessesNeverTearTheTargetNorLeaveASibling) {
  constexpr int PROCESSES = 2, THREADS = 3, ROUNDS = 600;
  std::vector<std::string> contents;  // one per writer, of different lengths
  // Each writer has its own letter and length, with pads of 1, 1501, 3001, 4501 and 6001
  // characters. A mix or a cut of two writes therefore equals no entry of the set.
  for (int w = 0; w < PROCESSES + THREADS; ++w)
    contents.push_back("{\"writer\": " + std::to_string(w) + ", \"pad\": \"" +
                       std::string(static_cast<std::size_t>(1 + w * 1500), static_cast<char>('a' + w)) + "\"}");
  const std::set<std::string> whole(contents.begin(), contents.end());
  // The target exists before any writer starts, so a reader that finds it missing has seen a gap
  // in the replacement.
  write_file_atomic(target, contents[0]);

  // The processes first, while this one has no other thread.
  std::vector<pid_t> children;
  for (int w = 0; w < PROCESSES; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child has its own copy of memory, so its count reaches the parent only as the exit
      // status. _exit ends it without running the test runner's cleanup a second time.
      int failed = 0;
      for (int i = 0; i < ROUNDS; ++i) {
        try {
          write_file_atomic(target, contents[static_cast<std::size_t>(w)]);
        } catch (const Failure&) {
          ++failed;
        }
      }
      ::_exit(failed == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  std::atomic<int> failed{0}, writing{THREADS};
  std::vector<std::thread> threads;
  for (int w = PROCESSES; w < PROCESSES + THREADS; ++w) {
    // w is captured by value because the loop changes it while the thread runs; the shared
    // counters are captured by reference and are atomic.
    threads.emplace_back([&, w] {
      for (int i = 0; i < ROUNDS; ++i) {
        try {
          write_file_atomic(target, contents[static_cast<std::size_t>(w)]);
        } catch (const Failure&) {
          ++failed;
        }
      }
      --writing;
    });
  }

  int reads = 0, torn = 0, children_failed = 0;
  std::string first_torn;
  auto reap = [&](bool block) {
    for (auto it = children.begin(); it != children.end();) {
      int status = 0;
      // With WNOHANG, waitpid returns 0 while the child still runs, and such a child stays in the
      // list for the next call.
      if (::waitpid(*it, &status, block ? 0 : WNOHANG) == 0) {
        ++it;
        continue;
      }
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++children_failed;
      it = children.erase(it);
    }
  };
  // Reading goes on until the last thread has counted itself out and the last child has been
  // reaped, so reads overlap the writes for their whole duration.
  while (writing > 0 || !children.empty()) {
    auto content = read_file(target);
    ++reads;
    if (!content || !whole.contains(*content)) {
      // Only the first bad read is kept, cut to 80 characters, so the failure message stays short.
      if (torn++ == 0) first_torn = content ? content->substr(0, 80) : "(missing)";
    }
    reap(false);
  }
  for (auto& t : threads) t.join();
  reap(true);

  EXPECT_EQ(failed, 0);
  EXPECT_EQ(children_failed, 0);
  EXPECT_EQ(torn, 0) << "of " << reads << " reads; first: " << first_torn;
  EXPECT_TRUE(whole.contains(read_file(target).value_or("")));
  EXPECT_TRUE(others().empty());
}

TEST_F(AtomicWriteTest, AFullDiskLeavesTheOldContentAndNoSibling) {
  const std::string old_content = R"({"enabled": true})";
  const std::string large(256 * 1024, 'x');
  struct Case {
    const char* name;
    int error;
    // Sets up the limit inside the child; "SKIP: ..." when it cannot.
    std::function<std::string(const fs::path&)> limit;
  };
  const std::vector<Case> cases = {
      {"file size limit", EFBIG,
       [](const fs::path&) -> std::string {
         std::signal(SIGXFSZ, SIG_IGN);
         rlimit limit{64 * 1024, 64 * 1024};
         return ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? "" : "setrlimit failed";
       }},
#ifdef __linux__
      {"full tmpfs", ENOSPC,
       [](const fs::path& folder) -> std::string {
         // A private mount namespace (root, as in CI) keeps the small file system out of everyone's sight.
         if (::unshare(CLONE_NEWNS) != 0) return std::string("SKIP: no mount namespace: ") + std::strerror(errno);
         if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "making mounts private failed";
         if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
           return std::string("SKIP: no tmpfs: ") + std::strerror(errno);
         return "";
       }},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string outcome = testing::in_child([&]() -> std::string {
      if (auto set_up = c.limit(dir); !set_up.empty()) return set_up;
      write_file_atomic(target, old_content);
      try {
        write_file_atomic(target, large);
        return "the write did not fail";
      } catch (const Failure& f) {
        if (f.kind() != FailureKind::io || f.code() != c.error) return std::string("unexpected failure: ") + f.what();
      }
      if (read_file(target) != old_content) return "the old content is gone";
      if (!others().empty()) return "a sibling was left: " + *others().begin();
      return "";
    });
    if (outcome.starts_with("SKIP: ")) {
      std::cout << c.name << ": " << outcome << "\n";
      continue;
    }
    EXPECT_EQ(outcome, "");
  }
}

// What a crash left of earlier writes goes at start; a write under way (recent) and names that are not
// our siblings stay.
TEST_F(AtomicWriteTest, StaleSiblingsAreRemovedAndEverythingElseKept) {
  const auto now = fs::file_time_type::clock::now();
  const auto old = now - std::chrono::hours(1);
  struct Case {
    const char* name;
    bool stale;    // last written an hour ago, otherwise just now
    bool removed;  // by the folder-wide pass
  };
  const Case cases[] = {
      {"desktop.Ab3dE9.tmp", true, true},
      {"lan.0aZ9xQ.tmp", true, true},
      {"relay.Ab3dE9.tmp", false, false},  // a write under way
      {"desktop.tmp", true, false},
      {"desktop.Ab3dE.tmp", true, false},    // five places
      {"desktop.Ab3dE9x.tmp", true, false},  // seven
      {"desktop.Ab-dE9.tmp", true, false},   // not a letter or digit
      {".Ab3dE9.tmp", true, false},          // no stem
      {"desktop.Ab3dE9.tmpx", true, false},
  };
  for (const auto& c : cases) {
    write_file_atomic(dir / c.name, "x");
    if (c.stale) fs::last_write_time(dir / c.name, old);
  }
  fs::create_directory(dir / "folder.Ab3dE9.tmp");
  fs::last_write_time(dir / "folder.Ab3dE9.tmp", old);

  // Only one stem's siblings: the other stale ones stay.
  EXPECT_EQ(remove_stale_siblings(dir, now - std::chrono::minutes(1), "lan"), 1u);
  EXPECT_FALSE(fs::exists(dir / "lan.0aZ9xQ.tmp"));
  EXPECT_TRUE(fs::exists(dir / "desktop.Ab3dE9.tmp"));

  EXPECT_EQ(remove_stale_siblings(dir, now - std::chrono::minutes(1)), 1u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(dir / c.name), !c.removed);
  }
  EXPECT_TRUE(fs::is_directory(dir / "folder.Ab3dE9.tmp")) << "only files";
  EXPECT_EQ(remove_stale_siblings(dir / "missing", now), 0u);
}

}  // namespace
}  // namespace velmora
