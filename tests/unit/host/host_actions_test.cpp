/*
 * Drives the host state's actions by their paths and checks results, refusals and side effects. An
 * action is spawned on the event loop, which runs until it has no work left; the result is then
 * returned or the exception rethrown. The login switch and the restart and stop hooks only record,
 * so tests read a vector and two counters. The last tests replace the relay operation with
 * coroutines that hang or throw, to check how the time bound ends them.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "host/host_state.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

// The console's actions on a host state whose login-agent switch and hooks are recorded. The test's
// thread runs the event loop; the blocking parts of actions run on a worker pool, as in the service.
class HostActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/velmora-actions-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    home = dir;
    state = std::make_unique<HostState>(HostPaths::for_user(home), std::nullopt, workers.get_executor());
    state->paths.prepare();
    state->autostart = [this](bool enabled) {
      switched.push_back(enabled);
      if (agent_refuses) throw Refusal("Autostart requires the packaged component");
    };
  }
  void TearDown() override {
    // Joining first lets work on the pool finish while the state still exists; the folder is
    // removed last because the state works in it.
    workers.join();
    state.reset();
    fs::remove_all(home);
  }

  // Runs one action on the loop to its end.
  bj::object act(const std::string& path, bj::object body) {
    std::optional<bj::object> result;
    std::exception_ptr failure;
    // Capturing locals by reference works because the loop below runs to its end before this
    // function returns.
    asio::co_spawn(io, state->action(path, std::move(body)), [&](std::exception_ptr e, bj::object r) {
      failure = e;
      if (!e) result = std::move(r);
    });
    // A loop that ran out of work counts as stopped, and run() would then return at once;
    // restarting lets one test call this repeatedly.
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(result.value());
  }

  // Kept out of SetUp because one test needs the state as it is before the hooks exist.
  void install_hooks() {
    state->install_hooks([this] { ++restarts; }, [this] { ++stops; });
  }

  // The refusal text of an action, or "" when it succeeded.
  std::string refusal(const std::string& path, const std::string& body) {
    try {
      act(path, bj::parse(body).as_object());
      return "";
    } catch (const Refusal& r) {
      return r.what();
    }
  }

  asio::io_context io;
  asio::thread_pool workers{1};
  fs::path home;
  std::unique_ptr<HostState> state;
  std::vector<bool> switched;
  bool agent_refuses = false;
  int restarts = 0;
  int stops = 0;
};

TEST_F(HostActionsTest, AutostartTakesOnlyABooleanAndHandsOverOnlyWhenSwitchedOnUnmanaged) {
  install_hooks();
  // A number, a missing key, null, a string and a key in other case: nothing is converted to a
  // boolean and keys match exactly.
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
    // The record and the counter are reset, so the expectations hold for one case and do not add
    // up.
    switched.clear();
    restarts = 0;
    auto result = act("/api/autostart", {{"enabled", c.enabled}});
    EXPECT_EQ(result, (bj::object{{"enabled", c.enabled}}));
    EXPECT_EQ(switched, std::vector<bool>{c.enabled});
    EXPECT_EQ(restarts, c.restarts) << "managed " << c.managed << " enabled " << c.enabled;
  }
}

TEST_F(HostActionsTest, AFailedSwitchPassesItsRefusalAndDoesNotHandOver) {
  install_hooks();
  agent_refuses = true;
  // The recorder notes the call before it throws, so the restart count is what shows that the
  // handover waits for a successful switch.
  EXPECT_EQ(refusal("/api/autostart", R"({"enabled": true})"), "Autostart requires the packaged component");
  EXPECT_EQ(restarts, 0);
}

TEST_F(HostActionsTest, UninstallNeedsTheServiceToHaveStarted) {
  EXPECT_EQ(refusal("/api/uninstall", "{}"), "Host not running");
  install_hooks();
  EXPECT_EQ(act("/api/uninstall", {}), (bj::object{{"stopping", true}}));
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(switched.empty());  // the switch-off itself runs later, on the event loop
}

TEST_F(HostActionsTest, ActionsDuringTheTeardownAreRefusedAtOnceAndChangeNothing) {
  install_hooks();
  state->refuse_actions();
  for (const char* path : {"/api/desktop/enable", "/api/desktop/open", "/api/install", "/api/autostart",
                           "/api/uninstall", "/api/pairings", "/api/pairings/p1/approve", "/api/devices/d1/revoke"}) {
    // The body is valid for the autostart action, so its refusal here cannot come from checking
    // the input.
    EXPECT_EQ(refusal(path, R"({"enabled": false})"), "Host not running") << path;
  }
  EXPECT_TRUE(switched.empty());
  // Both counters only go up, so a zero sum means that neither hook ran.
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
  // The wording is left open, but the type is not: the helper catches only refusals, so an
  // escaping parse failure would fail the test.
  const std::string text = refusal("/api/desktop/open", "{}");
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(read_file(state->paths.host / "desktop.json"), std::optional<std::string>("{broken"));
}

// What a pairing operation that never answers went through.
struct Probe {
  bool started = false;
  bool cancelled = false;
  bool ended = false;
};

asio::awaitable<bj::object> never_answers(Probe& probe) {
  probe.started = true;
  // The flag is set by a destructor, so it is raised however the coroutine ends, even if its frame
  // is destroyed without being resumed.
  struct End {
    Probe& probe;
    ~End() { probe.ended = true; }
  } end{probe};
  // This time is never reached, so only a cancellation can end the wait.
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  // The error comes back as a value and not as an exception, so the next line can record the
  // cancellation.
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  probe.cancelled = ec == asio::error::operation_aborted;
  // An answer that arrives after the cancellation must not turn the timeout into a success.
  co_return bj::object{{"approved", true}};
}

TEST_F(HostActionsTest, ARelayActionPastItsBoundIsCancelledAndEndedBeforeItFails) {
  Probe probe;
  state->relay_action_wait = std::chrono::milliseconds(20);
  state->relay_operation = [&probe](std::string) { return never_answers(probe); };
  for (const char* path : {"/api/pairings", "/api/pairings/p1/approve", "/api/devices/d1/revoke"}) {
    probe = Probe{};
    // Empty means that no failure arrived, which differs from a failure that came while the
    // operation was still alive.
    std::optional<bool> ended_at_failure;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // Awaited inside a coroutine so that the flag is read at the moment the failure arrives.
          // Through act() it would be read after the loop had drained, when an operation that
          // ended too late would look the same.
          try {
            std::string route = path;
            bj::object body;
            co_await state->action(std::move(route), std::move(body));
            ADD_FAILURE() << path << ": answered";
          } catch (const Failure& f) {
            EXPECT_EQ(f.kind(), FailureKind::timeout) << path;
            ended_at_failure = probe.ended;
          }
        },
        asio::detached);
    io.restart();
    io.run();
    EXPECT_TRUE(probe.started) << path;
    EXPECT_TRUE(probe.cancelled) << path;
    // Nothing of the action runs on once the console has its failure.
    EXPECT_EQ(ended_at_failure, std::optional<bool>(true)) << path;
  }
}

TEST_F(HostActionsTest, ARelayActionThatFailsEarlyFailsAtOnce) {
  // Without a relay configuration there is no runtime to ask.
  EXPECT_EQ(refusal("/api/pairings", "{}"), "连接服务尚未就绪，未建立手机授权");
  // A bound this long would show as a hung test if the failure waited for it.
  state->relay_action_wait = std::chrono::hours(1);
  // The unreachable co_return makes the lambda a coroutine, so the exception surfaces when the
  // operation is awaited and not when it is called.
  state->relay_operation = [](std::string path) -> asio::awaitable<bj::object> {
    throw Refusal("Phone disconnected: " + path);
    co_return bj::object{};
  };
  EXPECT_EQ(refusal("/api/pairings/p1/reject", "{}"), "Phone disconnected: /api/pairings/p1/reject");
}

}  // namespace
}  // namespace velmora
