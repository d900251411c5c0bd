// The devices' last contact: what the status entries say and what the host folder's file holds, written
// at most once per WRITE_GAP (a minute: nothing in this test waits that long) and at the stop.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <filesystem>

#include "async/task_group.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "host/device_contacts.hpp"
#include "support/async/run.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

class DeviceContactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/velmora-contacts-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    folder = dir;
    file = folder / "device-contacts.json";
  }
  void TearDown() override {
    workers.join();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  std::unique_ptr<DeviceContacts> make() {
    return std::make_unique<DeviceContacts>(io.get_executor(), workers.get_executor(), file, [this] { return now; });
  }
  std::string entry(const DeviceContacts& c, const char* id) {
    bj::object e;
    c.add_to(e, id);
    return json::write(e);
  }
  bj::value stored() { return json::parse(read_file(file).value_or("null")); }
  // Runs the loop until the file holds `expected` (bounded).
  bool stored_becomes(const char* expected) {
    for (int i = 0; i < 500; ++i) {
      if (fs::exists(file) && stored() == json::parse(expected)) return true;
      io.restart();
      io.run_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  asio::io_context io;
  asio::thread_pool workers{1};
  fs::path folder, file;
  double now = 100;
};

TEST_F(DeviceContactsTest, SessionsAreShownAndWrittenAtMostOnceAMinuteThenAtTheStop) {
  auto contacts = make();
  TaskGroup writer(io.get_executor());
  writer.spawn(contacts->run());
  EXPECT_EQ(entry(*contacts, "d1"), R"({"online":false})");
  contacts->opened("d1");
  contacts->opened("");  // a link of no device
  EXPECT_EQ(entry(*contacts, "d1"), R"({"online":true,"lastSessionStart":100.0})");
  ASSERT_TRUE(stored_becomes(R"({"d1": {"lastSessionStart": 100.0}})"));

  now = 160;
  contacts->opened("d1");  // a second session of the same phone
  contacts->closed("d1");
  EXPECT_EQ(entry(*contacts, "d1"), R"({"online":true,"lastSessionStart":160.0})");
  now = 170;
  contacts->closed("d1");
  contacts->closed("d1");  // one end too many changes nothing
  EXPECT_EQ(entry(*contacts, "d1"), R"({"online":false,"lastSessionStart":160.0,"lastSessionEnd":170.0})");
  io.restart();
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(stored(), json::parse(R"({"d1": {"lastSessionStart": 100.0}})"));  // within the minute: not yet

  writer.close();
  writer.cancel();
  testing::run_until_done(io, writer.join());
  testing::run_until_done(io, contacts->flush());
  EXPECT_EQ(stored(), json::parse(R"({"d1": {"lastSessionStart": 160.0, "lastSessionEnd": 170.0}})"));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The next service starts from the file; nobody is online.
  auto next = make();
  testing::run_until_done(io, next->load());
  EXPECT_EQ(entry(*next, "d1"), R"({"online":false,"lastSessionStart":160.0,"lastSessionEnd":170.0})");
}

TEST_F(DeviceContactsTest, AnUnreadableFileStartsEmpty) {
  for (const char* text : {"not json", "[1]", R"({"d1": "x", "d2": {"lastSessionEnd": "soon"}})"}) {
    SCOPED_TRACE(text);
    write_file_atomic(file, text);
    auto contacts = make();
    testing::run_until_done(io, contacts->load());
    EXPECT_EQ(entry(*contacts, "d1"), R"({"online":false})");
    EXPECT_EQ(entry(*contacts, "d2"), R"({"online":false})");
  }
}

}  // namespace
}  // namespace velmora
