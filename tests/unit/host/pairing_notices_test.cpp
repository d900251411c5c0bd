// The owner's notifications of pairings against a notification stand-in on a private session bus.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <filesystem>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "host/pairing_notices.hpp"
#include "platform/notifications.hpp"
#include "support/platform/private_bus.hpp"

namespace velmora {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

class PairingNoticesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::python_dbus_available()) GTEST_SKIP() << "dbus-daemon or python3-dbus missing (scripts/setup)";
    char dir[] = "/tmp/velmora-notices-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    folder = dir;
    bus.emplace(folder / "session");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
  }
  void TearDown() override {
    workers.join();
    stand_in.reset();
    bus.reset();
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::error_code ec;
    if (!folder.empty()) fs::remove_all(folder, ec);
  }
  // The notifications shown so far, once the workers have run what was posted.
  std::vector<bj::value> shown() {
    workers.join();
    std::vector<bj::value> out;
    for (const auto& line : testing::log_lines(stand_in->log()))
      if (line.find("\"notify\"") != std::string::npos) out.push_back(json::parse(line));
    return out;
  }

  static bj::object records(std::initializer_list<std::tuple<const char*, const char*, const char*, bool>> list) {
    bj::object pending;
    for (const auto& [id, state, name, verified] : list) {
      bj::object record{{"state", state}, {"device", bj::object{{"name", name}}}};
      if (verified) record["verified"] = true;
      pending[id] = std::move(record);
    }
    return pending;
  }

  boost::asio::thread_pool workers{1};
  fs::path folder;
  std::optional<testing::PrivateBus> bus;
  std::optional<testing::StandIn> stand_in;
};

bj::value notice(const char* summary, const char* body) {
  return bj::object{{"event", "notify"}, {"app", "雁屏"}, {"summary", summary}, {"body", body}};
}

TEST_F(PairingNoticesTest, OneNotificationPerPairingAndEvent) {
  stand_in.emplace(*bus, "notifications", folder / "notify.log");
  PairingNotices notices(workers.get_executor());
  notices.known(records({{"old", "claimed", "旧手机", false}}));  // from before the start: no news
  notices.changed(records({{"old", "claimed", "旧手机", false}, {"p1", "offered", "", false}}));
  notices.changed(records({{"old", "claimed", "旧手机", false}, {"p1", "claimed", "张伟的手机", false}}));
  notices.changed(records({{"old", "claimed", "旧手机", false}, {"p1", "claimed", "张伟的手机", false}}));
  notices.changed(records({{"p1", "approved", "张伟的手机", false}, {"p2", "claimed", "李娜的手机", true}}));
  notices.changed(records({{"p1", "approved", "张伟的手机", false}, {"p2", "approved", "李娜的手机", true}}));
  notices.changed(records({{"p1", "revoked", "张伟的手机", false}, {"p2", "approved", "李娜的手机", true}}));
  EXPECT_EQ(shown(), (std::vector<bj::value>{notice("「张伟的手机」请求配对，请在控制台中确认", "未验证二维码密钥"),
                                             notice("「张伟的手机」已完成配对", "未验证二维码密钥"),
                                             notice("「李娜的手机」请求配对，请在控制台中确认", "已验证二维码密钥"),
                                             notice("「李娜的手机」已完成配对", "已验证二维码密钥")}));
}

TEST_F(PairingNoticesTest, AMissingOrFailingServiceFailsNothing) {
  for (bool present : {false, true}) {
    SCOPED_TRACE(present ? "refusing service" : "no service");
    if (present) stand_in.emplace(*bus, "notifications", folder / "notify.log", true);
    EXPECT_THROW(show_notification("t", "b"), Failure);
    boost::asio::thread_pool pool(1);
    PairingNotices notices(pool.get_executor());
    EXPECT_NO_THROW(notices.changed(records({{"p1", "claimed", "张伟的手机", false}})));
    pool.join();
  }
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_THROW(show_notification("t", "b"), Failure);
}

}  // namespace
}  // namespace velmora
