/*
 * Checks the launchd and systemd user agents against a FakeCommands object, which holds a prepared
 * answer for a program and its leading arguments and records every command line it is given. Each
 * test builds an agent from a home folder and a label, sets the answers, calls the agent, then
 * compares the recorded lines or the exception. Order matters in these comparisons, because the
 * agents must issue their service-manager commands in a fixed sequence. The generated service
 * files are checked as text, and the plist also by reading it back.
 */
#include "platform/login_agent.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "platform/property_list.hpp"
#include "support/platform/fake_commands.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::FakeCommands;

// Reads in binary mode so the comparison covers the exact bytes. A missing file throws, so the
// test reports that cause and not a mismatch with empty text.
std::string golden(const std::string& name) {
  // __FILE__ is relative to the build folder (ccache base_dir): run from there, as ctest does.
  const fs::path path = fs::path(__FILE__).parent_path() / "golden" / name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("golden file not found: " + path.string());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines(const FakeCommands& c) { return c.lines(); }

TEST(LaunchdAgent, ContentMatchesTheGoldenFileAndReadsBackAsAPropertyList) {
  FakeCommands commands;
  auto agent = launchd_agent("/Users/owner", "com.example.velmora.host-v2", 501, commands);
  EXPECT_EQ(agent->file(), fs::path("/Users/owner/Library/LaunchAgents/com.example.velmora.host-v2.plist"));
  // The ampersand is special in XML, so this path makes the writer escape it; the space must come
  // through unchanged.
  const fs::path exe = "/Applications/Velmora & Co.app/Contents/MacOS/velmora";
  std::string content = agent->content(exe);
  EXPECT_EQ(content, golden("launch_agent.plist"));
  EXPECT_EQ(agent->content(exe), content);  // same bytes every time
  // A real property-list reader agrees with our writer.
  char dir[] = "/tmp/velmora-agent-XXXXXX";
  // mkdtemp writes the chosen name over the six X characters, so dir has to be a writable array.
  ASSERT_NE(::mkdtemp(dir), nullptr);
  fs::path file = fs::path(dir) / "agent.plist";
  write_file_atomic(file, content);
  EXPECT_EQ(read_plist_string(file, "Label"), "com.example.velmora.host-v2");
  fs::remove_all(dir);
}

TEST(LaunchdAgent, PrintAnswersLoadedNotLoadedOrFails) {
  FakeCommands commands;
  auto agent = launchd_agent("/Users/owner", "l.host-v2", 501, commands);
  // An answer is exit status, standard output and standard error. Setting one again for the same
  // program and arguments replaces the earlier one.
  commands.on("/bin/launchctl", {"print"}, {0, "", ""});
  EXPECT_TRUE(agent->loaded());
  commands.on("/bin/launchctl", {"print"}, {113, "", "Could not find service"});
  EXPECT_FALSE(agent->loaded());
  // 112 and 114 sit on either side of 113, the one status that means not loaded, so a range check
  // would be caught here. Any other nonzero status must raise a Failure, since answering false
  // would pass off a failed query as a stopped service.
  for (int status : {1, 5, 112, 114}) {
    commands.on("/bin/launchctl", {"print"}, {status, "", ""});
    try {
      agent->loaded();
      // Reached only when loaded() returned instead of throwing; the loop still goes on to the
      // other statuses.
      ADD_FAILURE() << status;
    } catch (const Failure& f) {
      EXPECT_STREQ(f.what(), "Cannot inspect background service");
    }
  }
  // The user id 501 becomes the domain gui/501, and the label is appended to name the service
  // inside it.
  EXPECT_EQ(commands.calls().at(0).line(), "/bin/launchctl print gui/501/l.host-v2");
}

TEST(LaunchdAgent, ActivateBootstrapsOrKickstartsAfterEnable) {
  FakeCommands commands;
  auto agent = launchd_agent("/Users/owner", "l.host-v2", 501, commands);
  // With false the agent bootstraps, which takes the domain and the plist path; with true it
  // kickstarts, which takes the service name alone. Both send enable first, as launchd will not
  // bootstrap a disabled service.
  agent->activate(false);
  agent->activate(true);
  agent->unload();
  // Here this sends the same bootout as unload(), unlike the systemd agent, which runs no command
  // for it.
  agent->release_managed_run();
  EXPECT_EQ(lines(commands), (std::vector<std::string>{
                                 "/bin/launchctl enable gui/501/l.host-v2",
                                 "/bin/launchctl bootstrap gui/501 /Users/owner/Library/LaunchAgents/l.host-v2.plist",
                                 "/bin/launchctl enable gui/501/l.host-v2",
                                 "/bin/launchctl kickstart gui/501/l.host-v2",
                                 "/bin/launchctl bootout gui/501/l.host-v2",
                                 "/bin/launchctl bootout gui/501/l.host-v2"}));
  commands.on("/bin/launchctl", {"enable"}, {5, "", ""});
  // Drops the six calls above, so the count below covers only the failed attempt.
  commands.clear_calls();
  EXPECT_THROW(agent->activate(false), Failure);
  EXPECT_EQ(commands.calls().size(), 1u);  // no bootstrap after a failed enable
}

TEST(LaunchdAgent, DeactivateRemovesThenDisables) {
  FakeCommands commands;
  auto agent = launchd_agent("/Users/owner", "l.host-v2", 501, commands);
  std::vector<std::string> order;
  commands.on("/bin/launchctl", {"disable"}, {0, "", ""});
  // The callback notes how many commands had run when it was called. "remove:0" therefore proves
  // that removal comes before disable.
  agent->deactivate([&] { order.push_back("remove:" + std::to_string(commands.calls().size())); });
  EXPECT_EQ(order, std::vector<std::string>{"remove:0"});
  EXPECT_EQ(lines(commands), std::vector<std::string>{"/bin/launchctl disable gui/501/l.host-v2"});
  commands.on("/bin/launchctl", {"disable"}, {3, "", ""});
  EXPECT_THROW(agent->deactivate([] {}), Failure);
}

TEST(SystemdUserAgent, UnitRunsTheManagedServiceWithQuotedPath) {
  FakeCommands commands;
  auto agent = systemd_user_agent("/home/owner", "l.host-v2", commands);
  EXPECT_EQ(agent->file(), fs::path("/home/owner/.config/systemd/user/l.host-v2.service"));
  // systemd expands % specifiers and parses quotes in ExecStart, so 50% must be written 50%% and
  // each inner quote needs a backslash, inside an outer pair of quotes that keeps the spaces in
  // one argument.
  std::string unit = agent->content("/opt/Velmora 50% \"x\"/velmora");
  EXPECT_NE(unit.find("ExecStart=\"/opt/Velmora 50%% \\\"x\\\"/velmora\" run --no-browser --managed\n"), std::string::npos)
      << unit;
  // The newlines on both sides pin the whole line: RestartSec=150, for example, would not match
  // the next check.
  EXPECT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos);
  EXPECT_NE(unit.find("\nRestartSec=15\n"), std::string::npos);
  EXPECT_NE(unit.find("\nWantedBy=default.target\n"), std::string::npos);
  EXPECT_NE(unit.find("--managed"), std::string::npos);
}

TEST(SystemdUserAgent, CommandsThroughSystemctlUser) {
  FakeCommands commands;
  auto agent = systemd_user_agent("/home/owner", "l.host-v2", commands, "/usr/bin/systemctl");
  // Status 3 means not loaded and 0 means loaded, even with no output. Status 1 with a bus error
  // has to throw, because the state is then unknown.
  commands.on("/usr/bin/systemctl", {"--user", "is-active"}, {3, "inactive\n", ""});
  EXPECT_FALSE(agent->loaded());
  commands.on("/usr/bin/systemctl", {"--user", "is-active"}, {0, "", ""});
  EXPECT_TRUE(agent->loaded());
  commands.on("/usr/bin/systemctl", {"--user", "is-active"}, {1, "", "Failed to connect to bus"});
  EXPECT_THROW(agent->loaded(), Failure);
  commands.clear_calls();
  agent->activate(false);
  agent->unload();
  agent->release_managed_run();  // a clean exit is final: nothing to run
  // daemon-reload comes first so that systemd knows the current unit file before it is enabled and
  // started.
  EXPECT_EQ(lines(commands), (std::vector<std::string>{"/usr/bin/systemctl --user daemon-reload",
                                                       "/usr/bin/systemctl --user enable l.host-v2.service",
                                                       "/usr/bin/systemctl --user start l.host-v2.service",
                                                       "/usr/bin/systemctl --user stop l.host-v2.service"}));
  commands.clear_calls();
  agent->deactivate([] {});  // no unit file: nothing to disable
  EXPECT_EQ(lines(commands), std::vector<std::string>{"/usr/bin/systemctl --user daemon-reload"});
}

TEST(PlistXml, KeysSortedAndTextEscaped) {
  // The keys are given as b, then a, to show that the output order comes from sorting and not from
  // insertion.
  boost::json::object value{{"b", "<&>"}, {"a", boost::json::array{false, -3}}};
  // Cutting at the first <dict> leaves the XML header out of this comparison.
  EXPECT_EQ(plist_xml(value).substr(plist_xml(value).find("<dict>")),
            "<dict>\n\t<key>a</key>\n\t<array>\n\t\t<false/>\n\t\t<integer>-3</integer>\n\t</array>\n"
            "\t<key>b</key>\n\t<string>&lt;&amp;&gt;</string>\n</dict>\n</plist>\n");
  // Property lists have no null value, so the writer must refuse it rather than drop it.
  EXPECT_THROW(plist_xml(boost::json::value(nullptr)), Failure);
}

}  // namespace
}  // namespace velmora
