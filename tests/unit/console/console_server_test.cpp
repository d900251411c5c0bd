// The console over real sockets: every refusal, the bootstrap and session life, actions and the HTTP
// server's own behaviour.
#include <poll.h>

#include <set>

#include "common/errors.hpp"
#include "support/console/console_fixture.hpp"

namespace velmora::testing {
namespace {

namespace bj = boost::json;

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// One request of the refusal table. In `lines` and `body`, {host}, {origin}, {port}, {cookie} and
// {csrf} stand for the console's values and a valid session's; "{len}" is the body's length.
struct Refused {
  const char* name;
  std::string method;
  std::string target;
  std::vector<std::string> lines;
  std::string body;
  int status;
  std::string error;
};

TEST_F(ConsoleTest, RefusalsComeInTheirOrderWithTheirStatusAndText) {
  auto session = bootstrap();
  const std::string ct = "Content-Type: application/json";
  const std::string cl = "Content-Length: {len}";
  const std::string ok = "{}";
  const std::string id81(81, 'a');
  const std::vector<Refused> cases = {
      // Boundary: Host and Origin.
      {"no Host", "GET", "/", {}, "", 403, "Invalid host"},
      {"localhost Host on the page", "GET", "/", {"Host: localhost:{port}"}, "", 403, "Invalid host"},
      {"localhost Host on status", "GET", "/api/status", {"Host: localhost:{port}", "{cookie}"}, "", 403,
       "Invalid host"},
      {"Host without port", "GET", "/", {"Host: 127.0.0.1"}, "", 403, "Invalid host"},
      {"Host repeated", "GET", "/", {"{host}", "{host}"}, "", 403, "Invalid host"},
      {"wrong Host before Origin", "POST", "/api/bootstrap", {"Host: x", ct, cl}, ok, 403, "Invalid host"},
      {"Origin null", "GET", "/api/status", {"{host}", "Origin: null", "{cookie}"}, "", 403, "Invalid origin"},
      {"Origin repeated", "GET", "/api/status", {"{host}", "{origin}", "{origin}", "{cookie}"}, "", 403,
       "Invalid origin"},
      {"Origin of localhost", "GET", "/", {"{host}", "Origin: http://localhost:{port}"}, "", 403, "Invalid origin"},
      {"POST without Origin", "POST", "/api/bootstrap", {"{host}", ct, cl}, ok, 403, "Invalid origin"},
      {"POST with Origin repeated", "POST", "/api/pairings", {"{host}", "{origin}", "{origin}", ct, cl}, ok, 403,
       "Invalid origin"},
      // OPTIONS before anything.
      {"OPTIONS", "OPTIONS", "/api/status", {"{host}", "{origin}"}, "", 403, "Cross-origin access is disabled"},
      {"OPTIONS with a wrong Host", "OPTIONS", "/", {"Host: evil.example"}, "", 403,
       "Cross-origin access is disabled"},
      // Routes, before any session check.
      {"query string", "GET", "/api/status?x=1", {"{host}"}, "", 404, "Unknown route"},
      {"unknown GET", "GET", "/index.html", {"{host}"}, "", 404, "Unknown route"},
      {"GET of a POST route", "GET", "/api/pairings", {"{host}", "{cookie}"}, "", 404, "Unknown route"},
      {"encoded path", "GET", "/api/%73tatus", {"{host}", "{cookie}"}, "", 404, "Unknown route"},
      {"unknown POST", "POST", "/api/nothing", {"{host}", "{origin}", ct, cl}, ok, 404, "Unknown route"},
      {"POST of a GET route", "POST", "/api/status", {"{host}", "{origin}", ct, cl, "{cookie}", "{csrf}"}, ok, 404,
       "Unknown route"},
      {"POST of the page", "POST", "/", {"{host}", "{origin}", ct, cl}, ok, 404, "Unknown route"},
      {"81-character id", "POST", "/api/pairings/" + id81 + "/approve",
       {"{host}", "{origin}", ct, cl, "{cookie}", "{csrf}"}, ok, 404, "Unknown route"},
      // Body rules, before the route.
      {"bad body on an unknown route", "POST", "/api/nothing", {"{host}", "{origin}", ct, cl}, "[]", 400,
       "Invalid request"},
      {"charset parameter", "POST", "/api/bootstrap",
       {"{host}", "{origin}", "Content-Type: application/json; charset=utf-8", cl}, ok, 400, "Invalid request"},
      {"no Content-Type", "POST", "/api/bootstrap", {"{host}", "{origin}", cl}, ok, 400, "Invalid request"},
      {"Content-Length 0", "POST", "/api/bootstrap", {"{host}", "{origin}", ct, "Content-Length: 0"}, "", 400,
       "Invalid request"},
      {"no Content-Length", "POST", "/api/bootstrap", {"{host}", "{origin}", ct}, "", 400, "Invalid request"},
      {"Content-Length 16385", "POST", "/api/bootstrap", {"{host}", "{origin}", ct, "Content-Length: 16385"},
       std::string(16385, ' '), 400, "Invalid request"},
      {"Content-Length not decimal", "POST", "/api/bootstrap", {"{host}", "{origin}", ct, "Content-Length: 1e1"},
       ok, 400, "Invalid request"},
      {"chunked", "POST", "/api/bootstrap", {"{host}", "{origin}", ct, "Transfer-Encoding: chunked"},
       "2\r\n{}\r\n0\r\n\r\n", 400, "Invalid request"},
      {"array body", "POST", "/api/bootstrap", {"{host}", "{origin}", ct, cl}, "[]", 400, "Invalid request"},
      {"string body", "POST", "/api/bootstrap", {"{host}", "{origin}", ct, cl}, "\"x\"", 400, "Invalid request"},
      {"broken JSON", "POST", "/api/bootstrap", {"{host}", "{origin}", ct, cl}, "{\"capability\":", 400,
       "Invalid request"},
      {"JSON with trailing bytes", "POST", "/api/bootstrap", {"{host}", "{origin}", ct, cl}, "{} x", 400,
       "Invalid request"},
      {"invalid UTF-8", "POST", "/api/bootstrap", {"{host}", "{origin}", ct, cl}, "{\"capability\": \"\xff\"}",
       400, "Invalid request"},
      {"body shorter than announced, then closed", "POST", "/api/bootstrap",
       {"{host}", "{origin}", ct, "Content-Length: 40"}, ok, 400, "Invalid request"},
      {"bad body with a valid session", "POST", "/api/install",
       {"{host}", "{origin}", ct, cl, "{cookie}", "{csrf}"}, "[]", 400, "Invalid request"},
      // Bootstrap.
      {"wrong capability", "POST", "/api/bootstrap", {"{host}", "{origin}", ct, cl}, "{\"capability\": \"nope\"}",
       401, "Configuration link expired"},
      {"capability not text", "POST", "/api/bootstrap", {"{host}", "{origin}", ct, cl}, "{\"capability\": 1}", 401,
       "Configuration link expired"},
      {"no capability", "POST", "/api/bootstrap", {"{host}", "{origin}", ct, cl}, ok, 401,
       "Configuration link expired"},
      // Session and CSRF token.
      {"no cookie", "GET", "/api/status", {"{host}"}, "", 401, "Open configuration from Velmora"},
      {"unknown key", "GET", "/api/session", {"{host}", "Cookie: vl_session=abc"}, "", 401,
       "Open configuration from Velmora"},
      {"empty key", "GET", "/api/session", {"{host}", "Cookie: vl_session="}, "", 401,
       "Open configuration from Velmora"},
      {"other cookies only", "GET", "/api/status", {"{host}", "Cookie: theme=dark; nameless"}, "", 401,
       "Open configuration from Velmora"},
      {"unparsable cookie", "GET", "/api/status", {"{host}", "{cookie}; bad name=1"}, "", 401, "Invalid session"},
      {"unparsable cookie on an action", "POST", "/api/pairings",
       {"{host}", "{origin}", ct, cl, "Cookie: vl_session=\"open", "{csrf}"}, ok, 401, "Invalid session"},
      {"action without a session", "POST", "/api/pairings", {"{host}", "{origin}", ct, cl, "{csrf}"}, ok, 401,
       "Open configuration from Velmora"},
      {"action without CSRF token", "POST", "/api/pairings", {"{host}", "{origin}", ct, cl, "{cookie}"}, ok, 403,
       "Invalid CSRF token"},
      {"action with a wrong CSRF token", "POST", "/api/devices/d1/revoke",
       {"{host}", "{origin}", ct, cl, "{cookie}", "X-CSRF-Token: x"}, ok, 403, "Invalid CSRF token"},
      {"action with an empty CSRF token", "POST", "/api/uninstall",
       {"{host}", "{origin}", ct, cl, "{cookie}", "X-CSRF-Token:"}, ok, 403, "Invalid CSRF token"},
      // The cookie alone opens nothing: another local program's page on 127.0.0.1 receives it too.
      {"status with the cookie only", "GET", "/api/status", {"{host}", "{cookie}"}, "", 403, "Invalid CSRF token"},
      {"token with the cookie only", "GET", "/api/session", {"{host}", "{cookie}"}, "", 403, "Invalid CSRF token"},
      {"status with a wrong token", "GET", "/api/status", {"{host}", "{cookie}", "X-CSRF-Token: x"}, "", 403,
       "Invalid CSRF token"},
  };

  for (const auto& c : cases) {
    std::vector<std::string> lines;
    for (auto line : c.lines) {
      line = replace_all(line, "{host}", host_line());
      line = replace_all(line, "{origin}", origin_line());
      line = replace_all(line, "{port}", std::to_string(port()));
      line = replace_all(line, "{cookie}", session.cookie_line());
      line = replace_all(line, "{csrf}", session.csrf_line());
      line = replace_all(line, "{len}", std::to_string(c.body.size()));
      lines.push_back(line);
    }
    auto r = round_trip(port(), raw_request(c.method, c.target, lines, c.body));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8") << c.name;
    EXPECT_EQ(r.header("Set-Cookie"), "") << c.name;
  }
  EXPECT_TRUE(host.calls().empty());
  // None of the refusals touched the session.
  EXPECT_EQ(get("/api/session", session.auth()).status, 200);
}

TEST_F(ConsoleTest, EveryConsoleAnswerCarriesTheFixedHeaders) {
  const std::string policy =
      "default-src 'none'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
      "connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";
  auto page_answer = get("/");
  auto refusal = get("/api/status");
  auto options = round_trip(port(), raw_request("OPTIONS", "*", {}));
  for (const auto* r : {&page_answer, &refusal, &options}) {
    EXPECT_TRUE(r->status_line.starts_with("HTTP/1.0 ")) << r->status_line;
    std::set<std::string> names;
    for (const auto& [n, v] : r->headers) names.insert(n);
    EXPECT_EQ(names, (std::set<std::string>{"Server", "Date", "Content-Type", "Content-Length", "Cache-Control",
                                            "X-Content-Type-Options", "Referrer-Policy", "Content-Security-Policy"}));
    EXPECT_EQ(r->header("Content-Length"), std::to_string(r->body.size()));
    EXPECT_EQ(r->header("Cache-Control"), "no-store");
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r->header("Content-Security-Policy"), policy);
    EXPECT_TRUE(r->header("Date").ends_with(" GMT"));
  }
  EXPECT_EQ(page_answer.status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(page_answer.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page_answer.body, TEST_PAGE);
  EXPECT_EQ(refusal.status_line, "HTTP/1.0 401 Unauthorized");
  EXPECT_EQ(refusal.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(refusal.body, "{\"error\": \"Open configuration from Velmora\"}");
}

TEST_F(ConsoleTest, PageAndStatusAreServedWithoutOriginOrWithTheConsoleOrigin) {
  auto session = bootstrap();
  host.set_status(bj::object{{"connected", false}, {"reason", "正在检测桌面"}, {"devices", bj::array{}}});
  for (const auto& extra : {std::vector<std::string>{}, std::vector<std::string>{origin_line()}}) {
    EXPECT_EQ(get("/", extra).status, 200);
    auto lines = extra;
    lines.push_back(session.cookie_line());
    lines.push_back(session.csrf_line());
    auto status = get("/api/status", lines);
    EXPECT_EQ(status.status, 200);
    // UTF-8 as it is, with spaced separators.
    EXPECT_EQ(status.body, "{\"connected\": false, \"reason\": \"正在检测桌面\", \"devices\": []}");
  }
}

TEST_F(ConsoleTest, BootstrapTradesTheCapabilityOnceForASessionAndToken) {
  auto session = bootstrap();
  EXPECT_EQ(session.key.size(), 43u);
  EXPECT_EQ(session.csrf.size(), 43u);
  EXPECT_NE(session.key, session.csrf);
  on_loop([&] {
    EXPECT_EQ(console->capability, "");
    ASSERT_EQ(console->sessions.size(), 1u);
    EXPECT_EQ(console->sessions.at(session.key).expires, clock.now() + 28800);
  });
  // A reload: the used link is refused, the token comes back through the session.
  auto again = post("/api/bootstrap", "{\"capability\": \"" + capability_of(console->url) + "\"}",
                    {session.cookie_line()});
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.error(), "Configuration link expired");
  auto token = get("/api/session",
                   {"Cookie: theme=dark; " + session.cookie_line().substr(8) + "; x=1", session.csrf_line()});
  EXPECT_EQ(token.status, 200);
  EXPECT_EQ(token.body, "{\"csrf\": \"" + session.csrf + "\"}");
}

TEST_F(ConsoleTest, CapabilityLivesSixtySeconds) {
  clock.advance(60);  // "not later than" the expiry
  bootstrap();
  auto link = new_link();
  clock.advance(61);
  auto r = post("/api/bootstrap", "{\"capability\": \"" + capability_of(link) + "\"}");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.error(), "Configuration link expired");
}

TEST_F(ConsoleTest, OpenReplacesTheCapabilityAndKeepsTheFirstLink) {
  const std::string first = console->url;
  auto link = new_link();
  EXPECT_EQ(console->url, first);
  EXPECT_TRUE(link.starts_with(console->origin + "/#bootstrap="));
  EXPECT_EQ(capability_of(link).size(), 43u);
  EXPECT_NE(capability_of(link), capability_of(first));
  on_loop([&] { EXPECT_EQ(console->bootstrap_expires, clock.now() + 60); });
  EXPECT_EQ(post("/api/bootstrap", "{\"capability\": \"" + capability_of(first) + "\"}").status, 401);
  bootstrap(capability_of(link));
}

TEST_F(ConsoleTest, ASecondBootstrapEndsTheFirstSession) {
  auto first = bootstrap();
  auto second = bootstrap(capability_of(new_link()));
  auto old = get("/api/status", first.auth());
  EXPECT_EQ(old.status, 401);
  EXPECT_EQ(old.error(), "Open configuration from Velmora");
  EXPECT_EQ(get("/api/status", second.auth()).status, 200);
}

TEST_F(ConsoleTest, SessionLivesEightHours) {
  auto session = bootstrap();
  clock.advance(28800);
  EXPECT_EQ(get("/api/status", session.auth()).status, 200);
  clock.advance(0.5);
  for (const auto& r : {get("/api/status", session.auth()),
                        post("/api/pairings", "{}", {session.cookie_line(), session.csrf_line()})}) {
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.error(), "Open configuration from Velmora");
  }
  EXPECT_TRUE(host.calls().empty());
}

TEST_F(ConsoleTest, ActionsGetThePathAndBodyAndAnswerTheirOutcome) {
  auto session = bootstrap();
  const std::vector<std::string> auth = {session.cookie_line(), session.csrf_line()};
  host.set_action([](const std::string& path, const bj::object& body) -> bj::object {
    if (path == "/api/autostart") {
      if (!body.contains("enabled")) throw Refusal("Invalid login preference");
      return {{"enabled", body.at("enabled")}};
    }
    if (path == "/api/pairings") throw Refusal("连接服务尚未就绪，未建立手机授权");
    if (path == "/api/install") throw Failure(FailureKind::command, "launchctl exited with 5");
    if (path == "/api/uninstall") throw std::runtime_error("wait ran out");
    return {{"approved", true}};
  });
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"/api/autostart", "{\"enabled\": false}", 200, "{\"enabled\": false}"},
      {"/api/autostart", "{}", 409, "{\"error\": \"Invalid login preference\"}"},
      {"/api/pairings", "{}", 409, "{\"error\": \"连接服务尚未就绪，未建立手机授权\"}"},
      {"/api/install", "{}", 409, "{\"error\": \"Action failed; no success confirmed\"}"},
      {"/api/uninstall", "{}", 409, "{\"error\": \"Action failed; no success confirmed\"}"},
      {"/api/pairings/p-1_X/approve", "{ }", 200, "{\"approved\": true}"},
  };
  for (const auto& c : cases) {
    auto r = post(c.path, c.body, auth);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.answer) << c.path << " " << c.body;
  }
  auto calls = host.calls();
  ASSERT_EQ(calls.size(), std::size(cases));
  EXPECT_EQ(calls[0].first, "/api/autostart");
  EXPECT_EQ(calls[0].second, (bj::object{{"enabled", false}}));
  EXPECT_EQ(calls[5].first, "/api/pairings/p-1_X/approve");
}

TEST_F(ConsoleTest, BodyMayArriveLaterAndFillTheLimit) {
  auto session = bootstrap();
  // 16384 bytes: the limit itself.
  std::string body = "{\"pad\": \"" + std::string(16384 - 11, 'x') + "\"}";
  ASSERT_EQ(body.size(), 16384u);
  EXPECT_EQ(post("/api/desktop/open", body, {session.cookie_line(), session.csrf_line()}).status, 200);

  RawConnection c(port());
  c.send(raw_request("POST", "/api/desktop/enable",
                     {host_line(), origin_line(), "Content-Type: application/json", "Content-Length: 2",
                      session.cookie_line(), session.csrf_line()}));
  c.send("{");
  c.send("}");
  EXPECT_EQ(c.receive().status, 200);
}

TEST_F(ConsoleTest, OtherMethodsGetTheServersGenericAnswer) {
  for (const std::string method : {"PUT", "DELETE", "PATCH", "get", "HEAD"}) {
    auto r = round_trip(port(), raw_request(method, "/", {host_line(), origin_line()}));
    EXPECT_EQ(r.status, 501) << method;
    EXPECT_EQ(r.header("Content-Security-Policy"), "") << method;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8") << method;
    EXPECT_EQ(r.body.empty(), method == "HEAD") << method;
  }
  for (const std::string bad : {"GARBAGE\r\n\r\n", "GET / HTTP/1.1\r\nno colon\r\n\r\n"}) {
    auto r = round_trip(port(), bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.header("Content-Security-Policy"), "") << bad;
  }
  EXPECT_EQ(round_trip(port(), "GET / HTTP/2.0\r\n\r\n").status, 505);
}

TEST_F(ConsoleTest, AFailureTheRulesDoNotCoverEndsTheRequestWithoutAnswer) {
  auto session = bootstrap();
  std::filesystem::remove(page);
  EXPECT_FALSE(get("/").answered);
  host.fail_status(true);
  EXPECT_FALSE(get("/api/status", session.auth()).answered);
  // The server goes on serving.
  host.fail_status(false);
  EXPECT_EQ(get("/api/status", session.auth()).status, 200);
}

bool closed_or_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

TEST_F(ConsoleTest, SlowSendersTimeOutWithoutStallingOthers) {
  auto session = bootstrap();
  RawConnection silent(port());  // never completes its head
  silent.send("GET /api/status HTTP/1.1\r\n" + host_line() + "\r\n");
  RawConnection short_body(port());  // announces more body than it sends
  short_body.send(raw_request("POST", "/api/bootstrap",
                              {host_line(), origin_line(), "Content-Type: application/json", "Content-Length: 10"},
                              "{}"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/api/status", session.auth()).status, 200);
  // Both are still open: the answers above did not wait for their time-outs.
  EXPECT_FALSE(closed_or_readable(silent.fd()));
  EXPECT_FALSE(closed_or_readable(short_body.fd()));
  auto idle = silent.receive(std::chrono::seconds(20));
  EXPECT_FALSE(idle.answered);
  auto refused = short_body.receive(std::chrono::seconds(20));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.error(), "Invalid request");
}

TEST_F(ConsoleTest, StartRefusesOtherBindAddressesAndBusyPorts) {
  for (const std::string bind : {"0.0.0.0", "localhost", "::1", "127.0.0.2"}) {
    try {
      start_with(bind, 0, std::nullopt);
      ADD_FAILURE() << bind;
    } catch (const Refusal& r) {
      EXPECT_STREQ(r.what(), "Console must use IPv4 loopback");
    }
  }
  try {
    start_with("127.0.0.1", port(), std::nullopt);
    ADD_FAILURE() << "bound a busy port";
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), FailureKind::io);
  }
}

TEST_F(ConsoleTest, ShutdownStopsAcceptingAndClosesTheListener) {
  on_loop([&] {
    console->shutdown();
    console->shutdown();
  });
  EXPECT_THROW(RawConnection{port()}, std::runtime_error);
}

}  // namespace
}  // namespace velmora::testing
