/*
 * Gives each test a running console with its own folder and page, and a client to talk to it.
 * Starting and destroying the console happen on the loop's thread, while get and post reach it
 * through its port. A bootstrap trades a link's capability for the session key and CSRF token that
 * later requests send back.
 */
#include "support/console/console_fixture.hpp"

#include <stdlib.h>

#include <boost/json.hpp>

#include "common/files.hpp"

namespace velmora::testing {

namespace {

boost::asio::awaitable<void> close_and_destroy(ConsoleHandle* handle) {
  std::unique_ptr<ConsoleHandle> owned(handle);
  co_await owned->close();
}

}  // namespace

void CloseOnLoop::operator()(ConsoleHandle* handle) const {
  // Blocks until the close has ended, so it must not run on the loop's own thread, which would
  // then wait for itself.
  loop->await([handle] { return close_and_destroy(handle); });
}

void ConsoleTest::SetUp() {
  std::string templ = (std::filesystem::temp_directory_path() / "vlcon-XXXXXX").string();
  // mkdtemp writes the final name into `templ` itself, so `dir` is taken from it only afterwards.
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  dir = templ;
  page = dir / "index.html";
  write_file_atomic(page, TEST_PAGE);
  console = start();
}

void ConsoleTest::TearDown() {
  // The console goes first, so it is no longer running when its folder is removed.
  console.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

ConsolePtr ConsoleTest::start(unsigned short port) {
  return start_with("127.0.0.1", port, std::filesystem::path(handoff_path()));
}

ConsolePtr ConsoleTest::start_with(const std::string& bind, unsigned short port,
                                   std::optional<std::filesystem::path> handoff) {
  // The raw pointer is wrapped again with a deleter that returns to the loop; a plain unique_ptr
  // would destroy the console on the test's thread.
  auto* handle = loop.run([&] {
    return start_console(loop.executor(), host, bind, port, std::move(handoff), page, clock.clock()).release();
  });
  return ConsolePtr(handle, CloseOnLoop{&loop});
}

RawResponse ConsoleTest::get(const std::string& target, std::vector<std::string> lines) {
  lines.insert(lines.begin(), host_line());
  return round_trip(port(), raw_request("GET", target, lines));
}

RawResponse ConsoleTest::post(const std::string& target, const std::string& body, std::vector<std::string> lines) {
  std::vector<std::string> all = {host_line(), origin_line(), "Content-Type: application/json",
                                   "Content-Length: " + std::to_string(body.size())};
  all.insert(all.end(), lines.begin(), lines.end());
  return round_trip(port(), raw_request("POST", target, all, body));
}

std::string ConsoleTest::capability_of(const std::string& link) {
  auto at = link.find("/#bootstrap=");
  EXPECT_NE(at, std::string::npos) << link;
  // 12 is the length of "/#bootstrap=".
  return at == std::string::npos ? "" : link.substr(at + 12);
}

ConsoleTest::Session ConsoleTest::bootstrap(std::string capability) {
  // An empty capability means the console's first link, so an empty result from capability_of()
  // also ends up here.
  if (capability.empty()) capability = capability_of(console->url);
  auto r = post("/api/bootstrap", "{\"capability\": \"" + capability + "\"}");
  EXPECT_EQ(r.status, 200) << r.body;
  Session s;
  auto cookie = r.header("Set-Cookie");
  const std::string prefix = "vl_session=";
  const std::string suffix = "; HttpOnly; SameSite=Strict; Path=/";
  EXPECT_TRUE(cookie.starts_with(prefix) && cookie.ends_with(suffix)) << cookie;
  // Prefix and suffix take 46 characters, so a 78-character cookie gives a 32-character key.
  // Anything not longer than 46 leaves the key empty and keeps the subtraction from wrapping.
  if (cookie.size() > prefix.size() + suffix.size())
    s.key = cookie.substr(prefix.size(), cookie.size() - prefix.size() - suffix.size());
  auto v = boost::json::parse(r.body);
  s.csrf = std::string(v.as_object().at("csrf").as_string());
  return s;
}

}  // namespace velmora::testing
