// The console handoff file: written by one service, taken over (or dropped) by its successor.
#include <sys/stat.h>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "support/console/console_fixture.hpp"

namespace velmora::testing {
namespace {

namespace bj = boost::json;

// Each test starts with a running console from the fixture, which acts as the predecessor.
// save_handoff writes its state, and start() builds a successor that reads the file.
class ConsoleHandoffTest : public ConsoleTest {
 protected:
  bool handoff_exists() const { return std::filesystem::exists(handoff_path()); }
};

TEST_F(ConsoleHandoffTest, SaveWritesOneLineAtomicallyWithMode0600) {
  auto session = bootstrap();
  auto link = new_link();
  save_handoff();

  struct stat st {};
  ASSERT_EQ(::stat(handoff_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "console-handoff.tmp"));
  auto text = read_file(handoff_path()).value();
  // The first newline is also the last character, so the file is exactly one line and ends
  // properly.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  auto v = json::parse(text);
  const auto& o = v.as_object();
  // The keys are compared as a list, so their order in the file is fixed as well.
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"port", "writtenAt", "sessions", "capability", "bootstrapExpires"}));
  EXPECT_EQ(o.at("port").as_int64(), port());
  // Times can be compared exactly because the test clock moves only when a test moves it.
  EXPECT_EQ(o.at("writtenAt").to_number<double>(), clock.now());
  EXPECT_EQ(o.at("capability").as_string(), capability_of(link));
  // The link's capability expires 60 seconds after it was made, and no time has passed since.
  EXPECT_EQ(o.at("bootstrapExpires").to_number<double>(), clock.now() + 60);
  const auto& sessions = o.at("sessions").as_object();
  ASSERT_EQ(sessions.size(), 1u);
  // A session is stored under its key as a pair: the CSRF token, then its expiry, 28800 seconds or
  // eight hours ahead.
  const auto& pair = sessions.at(session.key).as_array();
  ASSERT_EQ(pair.size(), 2u);
  EXPECT_EQ(pair[0].as_string(), session.csrf);
  EXPECT_EQ(pair[1].to_number<double>(), clock.now() + 28800);
}

TEST_F(ConsoleHandoffTest, ASuccessorWithinSixtySecondsKeepsPortSessionAndCapability) {
  // 60.0 is the boundary and still counts as fresh; the next test takes 60.001 as too old.
  for (double age : {0.0, 30.0, 60.0}) {
    // The first link is spent on the session, so a second one is made whose capability is still
    // open when the state is saved.
    auto session = bootstrap(capability_of(new_link()));
    auto link = new_link();
    const auto old_port = port();
    const auto first_url = console->url;
    // This quarter second separates the making of the link from the saving, so the expiry check
    // below can tell which of the two it counts from.
    clock.advance(0.25);
    save_handoff();
    console.reset();  // the predecessor ends and releases the port
    clock.advance(age);

    console = start();
    EXPECT_FALSE(handoff_exists()) << age;
    EXPECT_EQ(port(), old_port) << age;
    EXPECT_EQ(console->url, console->origin + "/#bootstrap=" + capability_of(link)) << age;
    EXPECT_NE(console->url, first_url) << age;
    // The open page goes on working against the successor.
    EXPECT_EQ(get("/api/status", session.auth()).status, 200) << age;
    EXPECT_EQ(post("/api/desktop/open", "{}", {session.cookie_line(), session.csrf_line()}).status, 200) << age;
    // The expiry is carried over, not started anew. A link made at 1000 expires at 1060; saved at
    // 1000.25 and taken over 30 seconds later, the clock shows 1030.25, and 1030.25 - 30 + 60 -
    // 0.25 is 1060 again.
    on_loop([&] { EXPECT_EQ(console->bootstrap_expires, clock.now() - age + 60 - 0.25) << age; });
  }
}

TEST_F(ConsoleHandoffTest, AStaleOrFutureDatedFileIsDeletedAndIgnored) {
  // Two ages just past the limit, and a clock set back by a second, which makes the file appear to
  // come from the future.
  for (double shift : {61.0, 60.001, -1.0}) {
    auto session = bootstrap(capability_of(new_link()));
    save_handoff();
    clock.advance(shift);
    // The predecessor still listens, so the successor cannot have its port by chance.
    auto successor = start();
    EXPECT_FALSE(handoff_exists()) << shift;
    EXPECT_NE(successor->port, port()) << shift;
    // The successor starts from nothing: no sessions, its own capability and a full 60 seconds
    // from its own start.
    on_loop([&] {
      EXPECT_TRUE(successor->sessions.empty()) << shift;
      EXPECT_EQ(successor->bootstrap_expires, clock.now() + 60) << shift;
      EXPECT_EQ(successor->url, successor->origin + "/#bootstrap=" + successor->capability) << shift;
    });
    // The old page's session means nothing to the successor.
    auto r = round_trip(successor->port, raw_request("GET", "/api/status",
                                                   {"Host: 127.0.0.1:" + std::to_string(successor->port),
                                                    session.cookie_line(), session.csrf_line()}));
    EXPECT_EQ(r.status, 401) << shift;
    // Puts the clock back so that the next shift starts from the same time and earlier ones do not
    // add up.
    clock.set(1000);
  }
}

TEST_F(ConsoleHandoffTest, AMalformedFileIsDeletedAndIgnored) {
  // The current time is used as writtenAt, so a file is refused for its malformed field and not
  // for its age.
  const std::string now = json::write(bj::value(clock.now()));
  const std::string good_sessions = "{\"k\": [\"c\", 2000.5]}";
  // The arguments are raw JSON text, which lets a case put a value of the wrong type into any
  // field.
  auto file = [&](const std::string& port, const std::string& written, const std::string& sessions,
                  const std::string& capability, const std::string& expires) {
    return "{\"port\": " + port + ", \"writtenAt\": " + written + ", \"sessions\": " + sessions +
           ", \"capability\": " + capability + ", \"bootstrapExpires\": " + expires + "}";
  };
  // The first four are wrong as a whole. Each of the others breaks one field: a port that is
  // fractional, out of range or a string, a time that is text, sessions of the wrong shape or with
  // an empty key, a capability or an expiry of the wrong type.
  const std::string cases[] = {
      "",
      "not json",
      "[]",
      "{\"port\": 1}",
      file("1.5", now, good_sessions, "\"c\"", "1"),
      file("0", now, good_sessions, "\"c\"", "1"),
      file("70000", now, good_sessions, "\"c\"", "1"),
      file("\"1\"", now, good_sessions, "\"c\"", "1"),
      file("1", "\"t\"", good_sessions, "\"c\"", "1"),
      file("1", now, "[]", "\"c\"", "1"),
      file("1", now, "{\"k\": [\"c\"]}", "\"c\"", "1"),
      file("1", now, "{\"k\": [1, 2]}", "\"c\"", "1"),
      file("1", now, "{\"\": [\"c\", 2]}", "\"c\"", "1"),
      file("1", now, good_sessions, "null", "1"),
      file("1", now, good_sessions, "\"c\"", "false"),
  };
  for (const auto& content : cases) {
    write_file_atomic(handoff_path(), content);
    ConsolePtr successor;
    // A bad file must not stop the console from starting.
    ASSERT_NO_THROW(successor = start()) << content;
    EXPECT_FALSE(handoff_exists()) << content;
    // Most cases name port 1 and the capability "c". Neither may get through, even when only
    // another field is wrong: the file is taken whole or not at all.
    EXPECT_NE(successor->port, 1) << content;
    on_loop([&] {
      EXPECT_TRUE(successor->sessions.empty()) << content;
      EXPECT_EQ(successor->capability.size(), 43u) << content;
    });
  }
}

TEST_F(ConsoleHandoffTest, ARestoredPortThatCannotBeBoundFailsTheStartOnce) {
  save_handoff();
  // The predecessor still holds its port.
  try {
    // The file is fresh and valid, so the successor insists on the port it names and fails instead
    // of quietly choosing another.
    start();
    ADD_FAILURE() << "started on a busy port";
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), FailureKind::io);
  }
  // The file is gone even though the start failed. Otherwise each new attempt would meet the same
  // busy port; now the next start picks a free one.
  EXPECT_FALSE(handoff_exists());
  auto next = start();
  EXPECT_NE(next->port, port());
}

TEST_F(ConsoleHandoffTest, NoFileMeansAFreshStart) {
  // Nothing was saved, so there is no port to restore, and the fixture's console still holds its
  // own.
  auto successor = start();
  EXPECT_NE(successor->port, port());
  on_loop([&] { EXPECT_TRUE(successor->sessions.empty()); });
}

}  // namespace
}  // namespace velmora::testing
