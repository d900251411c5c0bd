/*
 * Drives the switch that makes a launchd agent start at login on or off, with a throwaway home
 * folder and scripted launchctl replies, so no real service is touched. A test first puts a file
 * on disk and sets the reply to print, then calls autostart and checks two traces: the agent
 * file's content and the order of launchctl verbs. The reply to print picks the path: not loaded
 * leads to bootstrap, loaded with the same file to kickstart, and loaded with another file to
 * either replacement or refusal.
 */
#include "host/login_agent.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "support/platform/fake_commands.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::FakeCommands;

const char* const LAUNCHCTL = "/bin/launchctl";
const char* const TARGET = "gui/501/com.example.velmora.host-v2";

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array is needed because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/velmora-autostart-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    home = dir;
    exe = home / "Applications" / "Velmora.app" / "Contents" / "MacOS" / "velmora";
    fs::create_directories(exe.parent_path());
    write_file_atomic(exe, "program");
    agent = launchd_agent(home, "com.example.velmora.host-v2", 501, commands);
    file = agent->file();
  }
  void TearDown() override { fs::remove_all(home); }

  // Status 0 from print means loaded and 113 means not loaded. Another status, such as the 1 used
  // in PrintFailureStopsBeforeWriting, counts as a failed inspection.
  void loaded(bool yes) { commands.on(LAUNCHCTL, {"print"}, {yes ? 0 : 113, "", ""}); }
  void existing(const std::string& content) {
    fs::create_directories(file.parent_path());
    write_file_atomic(file, content);
  }
  std::string on_disk() const { return read_file(file).value_or("(none)"); }
  std::vector<std::string> verbs() const {
    std::vector<std::string> out;
    for (const auto& c : commands.calls()) out.push_back(c.args.at(0));
    return out;
  }
  // Catches Refusal only, so a Failure escapes and fails the test instead of passing as a refusal.
  std::string refusal(bool enabled, bool packaged = true) {
    try {
      autostart(enabled, *agent, exe, packaged);
    } catch (const Refusal& r) {
      return r.what();
    }
    return "(none)";
  }

  fs::path home, exe, file;
  // Declared before agent, so it is destroyed after it. The agent runs its commands through this
  // object, and replies set after SetUp still reach it.
  FakeCommands commands;
  std::unique_ptr<AgentBackend> agent;
};

TEST_F(AutostartTest, FreshSwitchOnWritesTheFileAndBootstraps) {
  loaded(false);
  autostart(true, *agent, exe, true);
  EXPECT_EQ(on_disk(), agent->content(exe));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The 07777 mask keeps the setuid, setgid and sticky bits in the comparison, so the mode must be
  // exactly owner read and write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(verbs(), (std::vector<std::string>{"print", "enable", "bootstrap"}));
}

TEST_F(AutostartTest, ProgramReachedThroughALinkIsRecordedResolved) {
  loaded(false);
  fs::path link = home / "velmora-link";
  fs::create_symlink(exe, link);
  autostart(true, *agent, link, true);
  EXPECT_EQ(on_disk(), agent->content(exe));
}

TEST_F(AutostartTest, LoadedWithIdenticalFileRewritesAndKickstarts) {
  existing(agent->content(exe));
  loaded(true);
  autostart(true, *agent, exe, true);
  EXPECT_EQ(verbs(), (std::vector<std::string>{"print", "enable", "kickstart"}));
}

TEST_F(AutostartTest, LoadedOlderAgentWithoutManagedIsBootedOutAndReplaced) {
  existing("<plist><string>/old/velmora</string><string>run</string></plist>");
  loaded(true);
  autostart(true, *agent, exe, true);
  EXPECT_EQ(on_disk(), agent->content(exe));
  EXPECT_EQ(verbs(), (std::vector<std::string>{"print", "bootout", "enable", "bootstrap"}));
}

// A loaded agent whose file names another program path is somebody else's working install, so
// print is the one command run and the file stays byte for byte the same.
TEST_F(AutostartTest, LoadedAgentOfAnotherInstallLocationIsRefusedUntouched) {
  std::string other = agent->content("/Applications/Other.app/Contents/MacOS/velmora");
  existing(other);
  loaded(true);
  EXPECT_EQ(refusal(true), AGENT_PATH_CHANGED);
  EXPECT_EQ(on_disk(), other);
  EXPECT_EQ(verbs(), std::vector<std::string>{"print"});
}

TEST_F(AutostartTest, NotLoadedWithADifferentFileReplacesWithoutComparing) {
  existing(agent->content("/Applications/Other.app/Contents/MacOS/velmora"));
  loaded(false);
  autostart(true, *agent, exe, true);
  EXPECT_EQ(on_disk(), agent->content(exe));
  EXPECT_EQ(verbs(), (std::vector<std::string>{"print", "enable", "bootstrap"}));
}

TEST_F(AutostartTest, FailedActivationRestoresThePreviousFileOrRemovesTheNewOne) {
  struct Case {
    const char* name;
    std::optional<std::string> previous;
    bool was_loaded;
    const char* failing;
  };
  // In the kickstart case, print answers 0 with no file on disk; the new file is written, enable
  // passes, kickstart returns 5, and the file must be gone again, so on_disk gives "(none)".
  for (const Case& c : {Case{"bootstrap, no file before", std::nullopt, false, "bootstrap"},
                        Case{"bootstrap, older file before", std::string("<plist>old run</plist>"), false, "bootstrap"},
                        Case{"enable", std::string("<plist>old run</plist>"), false, "enable"},
                        Case{"kickstart", std::nullopt, true, "kickstart"}}) {
    SCOPED_TRACE(c.name);
    // The previous round may have restored its old file, which would spoil a case that starts with
    // none.
    fs::remove(file);
    if (c.previous) existing(*c.previous);
    commands.reset();
    loaded(c.was_loaded);
    commands.on(LAUNCHCTL, {c.failing}, {5, "", ""});
    try {
      autostart(true, *agent, exe, true);
      ADD_FAILURE() << "switched on";
    } catch (const Failure& f) {
      EXPECT_EQ(f.kind(), FailureKind::command);
      EXPECT_NE(std::string(f.what()).find(c.failing), std::string::npos) << f.what();
    }
    EXPECT_EQ(on_disk(), c.previous.value_or("(none)"));
  }
}

TEST_F(AutostartTest, RefusalsBeforeAnythingChanges) {
  EXPECT_EQ(refusal(true, false), "Autostart requires the packaged component");
  exe = home / "moved" / "velmora";
  EXPECT_EQ(refusal(true), "Component executable unavailable");
  exe = home;  // a folder is no program
  EXPECT_EQ(refusal(true), "Component executable unavailable");
  // Even print has not run: packaging and the executable are checked before launchctl is asked
  // anything.
  EXPECT_TRUE(commands.calls().empty());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(AutostartTest, PrintFailureStopsBeforeWriting) {
  commands.on(LAUNCHCTL, {"print"}, {1, "", ""});
  try {
    autostart(true, *agent, exe, true);
    ADD_FAILURE();
  } catch (const Failure& f) {
    EXPECT_STREQ(f.what(), "Cannot inspect background service");
  }
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(AutostartTest, SwitchOffDeletesTheFileThenDisables) {
  existing("anything, edited by hand");
  autostart(false, *agent, exe, false);  // needs no packaged build
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(commands.lines(), std::vector<std::string>{std::string(LAUNCHCTL) + " disable " + TARGET});
  // Drops the recorded call so that the next check sees the second switch-off alone.
  commands.clear_calls();
  autostart(false, *agent, exe, false);  // no file: only disable
  EXPECT_EQ(verbs(), std::vector<std::string>{"disable"});
  commands.on(LAUNCHCTL, {"disable"}, {1, "", ""});
  EXPECT_THROW(autostart(false, *agent, exe, false), Failure);
}

}  // namespace
}  // namespace velmora
