#include "support/console/console_fixture.hpp"

#include <stdlib.h>

#include <boost/json.hpp>

#include "common/files.hpp"

namespace velmora::testing {

void ConsoleTest::SetUp() {
  std::string templ = (std::filesystem::temp_directory_path() / "vlcon-XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  dir = templ;
  page = dir / "index.html";
  write_file_atomic(page, TEST_PAGE);
  console = start();
}

void ConsoleTest::TearDown() {
  console.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

std::unique_ptr<ConsoleHandle> ConsoleTest::start(unsigned short port) {
  return start_console(host, "127.0.0.1", port, std::filesystem::path(handoff_path()), page, clock.clock());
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
  return at == std::string::npos ? "" : link.substr(at + 12);
}

ConsoleTest::Session ConsoleTest::bootstrap(std::string capability) {
  if (capability.empty()) capability = capability_of(console->url);
  auto r = post("/api/bootstrap", "{\"capability\": \"" + capability + "\"}");
  EXPECT_EQ(r.status, 200) << r.body;
  Session s;
  auto cookie = r.header("Set-Cookie");
  const std::string prefix = "vl_session=";
  const std::string suffix = "; HttpOnly; SameSite=Strict; Path=/";
  EXPECT_TRUE(cookie.starts_with(prefix) && cookie.ends_with(suffix)) << cookie;
  if (cookie.size() > prefix.size() + suffix.size())
    s.key = cookie.substr(prefix.size(), cookie.size() - prefix.size() - suffix.size());
  auto v = boost::json::parse(r.body);
  s.csrf = std::string(v.as_object().at("csrf").as_string());
  return s;
}

}  // namespace velmora::testing
