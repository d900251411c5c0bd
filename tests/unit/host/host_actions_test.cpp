#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <filesystem>
#include <vector>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "host/host_state.hpp"

namespace velmora {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// The console's component routes on a host state whose login-agent switch and hooks are recorded.
class HostActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/velmora-actions-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    home = dir;
    state = std::make_unique<HostState>(HostPaths::for_user(home), std::nullopt);
    state->paths.prepare();
    state->autostart = [this](bool enabled) {
      switched.push_back(enabled);
      if (agent_refuses) throw Refusal("Autostart requires the packaged component");
    };
  }
  void TearDown() override {
    state.reset();
    fs::remove_all(home);
  }

  void install_hooks() {
    state->install_hooks([this] { ++restarts; }, [this] { ++stops; });
  }

  // The refusal text of an action, or "" when it succeeded.
  std::string refusal(const std::string& path, const std::string& body) {
    try {
      state->action(path, bj::parse(body).as_object());
      return "";
    } catch (const Refusal& r) {
      return r.what();
    }
  }

  fs::path home;
  std::unique_ptr<HostState> state;
  std::vector<bool> switched;
  bool agent_refuses = false;
  int restarts = 0;
  int stops = 0;
};

TEST_F(HostActionsTest, AutostartTakesOnlyABooleanAndHandsOverOnlyWhenSwitchedOnUnmanaged) {
  install_hooks();
  for (const char* body : {R"({"enabled": 1})", R"({})", R"({"enabled": null})", R"({"enabled": "true"})",
                           R"({"Enabled": true})"}) {
    EXPECT_EQ(refusal("/api/autostart", body), "Invalid login preference") << body;
  }
  EXPECT_TRUE(switched.empty());
  EXPECT_EQ(restarts, 0);

  struct Case {
    bool managed;
    bool enabled;
    int restarts;
  } cases[] = {{false, true, 1}, {false, false, 0}, {true, true, 0}, {true, false, 0}};
  for (const auto& c : cases) {
    state->managed = c.managed;
    switched.clear();
    restarts = 0;
    auto result = state->action("/api/autostart", {{"enabled", c.enabled}});
    EXPECT_EQ(result, (bj::object{{"enabled", c.enabled}}));
    EXPECT_EQ(switched, std::vector<bool>{c.enabled});
    EXPECT_EQ(restarts, c.restarts) << "managed " << c.managed << " enabled " << c.enabled;
  }
}

TEST_F(HostActionsTest, AFailedSwitchPassesItsRefusalAndDoesNotHandOver) {
  install_hooks();
  agent_refuses = true;
  EXPECT_EQ(refusal("/api/autostart", R"({"enabled": true})"), "Autostart requires the packaged component");
  EXPECT_EQ(restarts, 0);
}

TEST_F(HostActionsTest, UninstallNeedsTheServiceToHaveStarted) {
  EXPECT_EQ(refusal("/api/uninstall", "{}"), "Host not running");
  install_hooks();
  EXPECT_EQ(state->action("/api/uninstall", {}), (bj::object{{"stopping", true}}));
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(switched.empty());  // the switch-off itself runs later, on the event loop
}

TEST_F(HostActionsTest, ActionsDuringTheTeardownAreRefusedAtOnceAndChangeNothing) {
  install_hooks();
  state->refuse_actions();
  for (const char* path : {"/api/desktop/enable", "/api/desktop/open", "/api/install", "/api/autostart",
                           "/api/uninstall", "/api/pairings", "/api/pairings/p1/approve", "/api/devices/d1/revoke"}) {
    EXPECT_EQ(refusal(path, R"({"enabled": false})"), "Host not running") << path;
  }
  EXPECT_TRUE(switched.empty());
  EXPECT_EQ(restarts + stops, 0);
  EXPECT_FALSE(fs::exists(state->paths.host / "desktop.json"));
}

TEST_F(HostActionsTest, InstallStopsAtItsFirstFailingStep) {
  install_hooks();
  // A development build is not the packaged component: enable refuses before anything changes.
  EXPECT_EQ(refusal("/api/install", "{}"), "请安装雁屏 Mac 组件后启用桌面共享入口");
  EXPECT_TRUE(switched.empty());
  EXPECT_EQ(restarts, 0);
  EXPECT_FALSE(fs::exists(state->paths.host / "desktop.json"));
}

TEST_F(HostActionsTest, AnUnparsableEntryIsARefusalTheOwnerCanRead) {
  write_file_atomic(state->paths.host / "desktop.json", "{broken");
  const std::string text = refusal("/api/desktop/open", "{}");
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(read_file(state->paths.host / "desktop.json"), std::optional<std::string>("{broken"));
}

}  // namespace
}  // namespace velmora
