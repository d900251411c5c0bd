// The keep-awake claim against a logind stand-in on a private system bus: the real Linux backend takes
// an inhibitor lock over D-Bus, and the stand-in logs each take and each release (every copy of the
// descriptor closed).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <functional>

#include "common/files.hpp"
#include "common/json.hpp"
#include "host/stay_awake.hpp"
#include "support/async/run.hpp"
#include "support/platform/private_bus.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

class StayAwakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::python_dbus_available()) GTEST_SKIP() << "dbus-daemon or python3-dbus missing (scripts/setup)";
    char dir[] = "/tmp/velmora-awake-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    folder = dir;
    bus.emplace(folder / "system");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address().c_str(), 1);
  }
  void TearDown() override {
    awake.reset();
    logind.reset();
    bus.reset();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    std::error_code ec;
    if (!folder.empty()) fs::remove_all(folder, ec);
  }

  void start_logind(bool refuse = false) { logind.emplace(*bus, "logind", folder / "logind.log", refuse); }
  void make() {
    awake = std::make_unique<StayAwake>(io.get_executor(), workers.get_executor(), folder / "keep-awake.json",
                                        take_sleep_claim, [this] { return now; });
  }

  // Runs the loop until `done` holds (bounded).
  bool settle(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io.restart();
      io.run_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  std::size_t takes() const { return testing::count_in_log(logind->log(), "\"take\""); }
  std::size_t releases() const { return testing::count_in_log(logind->log(), "\"release\""); }
  bool released(std::size_t n) { return testing::wait_for_log(logind->log(), "\"release\"", n); }
  bj::object status() const {
    bj::object record;
    awake->add_status(record);
    return record;
  }

  asio::io_context io;
  asio::thread_pool workers{2};
  fs::path folder;
  std::optional<testing::PrivateBus> bus;
  std::optional<testing::StandIn> logind;
  std::unique_ptr<StayAwake> awake;
  double now = 1000;
  const int a = 0, b = 0;  // two sessions, told apart by address
};

TEST_F(StayAwakeTest, TakenAtTurnStartAndReleasedAtCompletion) {
  start_logind();
  make();
  EXPECT_EQ(json::write(status()), R"({"keepAwake":true,"awakeHeld":false})");
  awake->turn_started(&a, "turn-1");
  ASSERT_TRUE(settle([&] { return awake->held(); }));
  auto line = testing::log_lines(logind->log()).back();
  EXPECT_EQ(json::parse(line), json::parse(R"({"event": "take", "what": "idle:sleep", "who": "雁屏",
                                               "why": "雁屏：手机任务进行中", "mode": "block"})"));
  EXPECT_EQ(json::write(status()), R"({"keepAwake":true,"awakeHeld":true,"awakeSince":1000.0})");
  EXPECT_EQ(releases(), 0u);

  awake->turn_completed(&a, "turn-1");
  EXPECT_FALSE(awake->held());
  EXPECT_TRUE(released(1));
  EXPECT_EQ(json::write(status()), R"({"keepAwake":true,"awakeHeld":false})");
}

TEST_F(StayAwakeTest, OneClaimForAllRunningTurnsReleasedAtTheLast) {
  start_logind();
  make();
  awake->turn_started(&a, "turn-1");
  awake->turn_started(&b, "turn-2");
  awake->turn_started(&b, "turn-2");  // the reply and turn/started of one turn
  ASSERT_TRUE(settle([&] { return awake->held(); }));
  awake->turn_started(&a, "turn-3");
  awake->turn_completed(&a, "turn-1");
  awake->turn_completed(&b, "turn-2");
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(awake->held());
  EXPECT_EQ(takes(), 1u);
  EXPECT_EQ(releases(), 0u);
  awake->turn_completed(&a, "turn-3");
  EXPECT_FALSE(awake->held());
  EXPECT_TRUE(released(1));
  EXPECT_EQ(takes(), 1u);
}

TEST_F(StayAwakeTest, ASessionsEndEndsItsTurnsAndTheStopEndsAll) {
  start_logind();
  make();
  awake->turn_started(&a, "turn-1");
  awake->turn_started(&a, "turn-2");
  ASSERT_TRUE(settle([&] { return awake->held(); }));
  awake->session_ended(&a);
  EXPECT_FALSE(awake->held());
  EXPECT_TRUE(released(1));

  awake->turn_started(&b, "turn-3");
  ASSERT_TRUE(settle([&] { return awake->held(); }));
  testing::run_until_done(io, awake->stop());
  EXPECT_FALSE(awake->held());
  EXPECT_TRUE(released(2));
  // Nothing is taken after the stop.
  awake->turn_started(&b, "turn-4");
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(awake->held());
  EXPECT_EQ(takes(), 2u);
}

TEST_F(StayAwakeTest, AStopDuringTheTakeReleasesWhatTheTakeBrings) {
  start_logind();
  make();
  awake->turn_started(&a, "turn-1");
  testing::run_until_done(io, awake->stop());
  EXPECT_FALSE(awake->held());
  ASSERT_EQ(takes(), 1u);
  EXPECT_TRUE(released(1));
}

TEST_F(StayAwakeTest, ATurnPastFourHoursNoLongerHoldsTheClaim) {
  start_logind();
  make();
  awake->turn_started(&a, "turn-1");
  ASSERT_TRUE(settle([&] { return awake->held(); }));
  now += StayAwake::TURN_BOUND - 1;
  awake->check();
  EXPECT_TRUE(awake->held());
  now += 1;
  awake->check();
  EXPECT_FALSE(awake->held());
  EXPECT_TRUE(released(1));
  // Its late turn/started or reply changes nothing; a new turn takes the claim again.
  awake->turn_started(&a, "turn-1");
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(awake->held());
  awake->turn_started(&a, "turn-2");
  ASSERT_TRUE(settle([&] { return awake->held(); }));
  EXPECT_EQ(takes(), 2u);
  EXPECT_EQ(status().at("awakeSince"), bj::value(now));
}

TEST_F(StayAwakeTest, SwitchedOffTakesNothingAndTheSettingIsKept) {
  start_logind();
  make();
  testing::run_until_done(io, awake->load());
  EXPECT_TRUE(awake->enabled());  // no file: on
  awake->turn_started(&a, "turn-1");
  ASSERT_TRUE(settle([&] { return awake->held(); }));
  testing::run_until_done(io, awake->set_enabled(false));
  EXPECT_FALSE(awake->held());
  EXPECT_TRUE(released(1));
  EXPECT_EQ(json::parse(*read_file(folder / "keep-awake.json")), json::parse(R"({"enabled": false})"));
  EXPECT_EQ(fs::status(folder / "keep-awake.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  awake->turn_started(&a, "turn-2");
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(awake->held());
  EXPECT_EQ(takes(), 1u);
  EXPECT_EQ(json::write(status()), R"({"keepAwake":false,"awakeHeld":false})");

  // The next service reads it; switching on takes a claim for the turns already running.
  make();
  testing::run_until_done(io, awake->load());
  EXPECT_FALSE(awake->enabled());
  awake->turn_started(&a, "turn-3");
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(takes(), 1u);
  testing::run_until_done(io, awake->set_enabled(true));
  ASSERT_TRUE(settle([&] { return awake->held(); }));
  EXPECT_EQ(takes(), 2u);
}

TEST_F(StayAwakeTest, AnUnreadableSettingLeavesItOn) {
  start_logind();
  for (const char* text : {"not json", "[]", R"({"enabled": "no"})"}) {
    SCOPED_TRACE(text);
    write_file_atomic(folder / "keep-awake.json", text);
    make();
    testing::run_until_done(io, awake->load());
    EXPECT_TRUE(awake->enabled());
  }
}

TEST_F(StayAwakeTest, WhereTheSystemRefusesTheStatusSaysWhy) {
  struct Case {
    const char* name;
    bool logind, refuse;
    const char* reason;
  } cases[] = {
      {"logind refuses", true, true, "Permission denied"},
      {"no logind on the bus", false, false, "org.freedesktop.login1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logind.reset();
    if (c.logind) start_logind(c.refuse);
    make();
    awake->turn_started(&a, "turn-1");
    ASSERT_TRUE(settle([&] { return status().contains("awakeError"); }));
    EXPECT_FALSE(awake->held());
    std::string error(status().at("awakeError").as_string());
    EXPECT_TRUE(error.starts_with(AWAKE_REFUSED)) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // Not retried while that turn runs; the next time a claim is wanted it is tried again.
    awake->turn_started(&a, "turn-2");
    awake->session_ended(&a);
    EXPECT_FALSE(status().contains("awakeSince"));
  }
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (folder / "no-bus").string()).c_str(), 1);
  make();
  awake->turn_started(&a, "turn-1");
  ASSERT_TRUE(settle([&] { return status().contains("awakeError"); }));
  EXPECT_NE(std::string(status().at("awakeError").as_string()).find("system bus unavailable"), std::string::npos);
}

}  // namespace
}  // namespace velmora
