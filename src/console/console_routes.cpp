// The console's routes and checks, in the order every request meets them: OPTIONS refused, Host and
// Origin boundary, the page, unknown routes, body rules, bootstrap, session, CSRF token, action.
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <iostream>

#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "console/console_server.hpp"

namespace velmora::console {

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

constexpr std::string_view SESSION_COOKIE = "vl_session";
constexpr std::string_view ACTION_FAILED = "Action failed; no success confirmed";

Reply json_reply(unsigned status, const bj::object& body) { return Reply{status, json::spaced(body), false, ""}; }

Reply error_reply(unsigned status, std::string_view message) {
  return json_reply(status, bj::object{{"error", message}});
}

// Host must be exactly "127.0.0.1:<port>", once. Origin: exactly once and equal to the console's origin
// on a mutating request; absent or that once on any other.
std::optional<Reply> check_boundary(const ConsoleHandle& handle, const RequestHead& head, bool mutating) {
  auto hosts = head.all("Host");
  if (hosts.size() != 1 || hosts[0] != std::string_view(handle.origin).substr(7))
    return error_reply(403, "Invalid host");
  auto origins = head.all("Origin");
  bool origin_ok = origins.size() == 1 ? origins[0] == handle.origin : (origins.empty() && !mutating);
  if (!origin_ok) return error_reply(403, "Invalid origin");
  return std::nullopt;
}

struct SessionCheck {
  std::optional<Reply> refused;
  std::string csrf;  // the session's CSRF token when accepted
};

SessionCheck check_session(ConsoleHandle& handle, const RequestHead& head, bool csrf_rule) {
  auto cookies = parse_cookies(head.all("Cookie"));
  if (!cookies) return {error_reply(401, "Invalid session"), ""};
  std::string key;
  for (const auto& c : *cookies) {
    if (c.name == SESSION_COOKIE) {
      key = c.value;
      break;
    }
  }
  auto it = key.empty() ? handle.sessions.end() : handle.sessions.find(key);
  if (it == handle.sessions.end() || it->second.expires < handle.clock())
    return {error_reply(401, "Open configuration from Velmora"), ""};
  std::string csrf = it->second.csrf;
  if (csrf_rule && !constant_time_equal(head.first("X-CSRF-Token").value_or(""), csrf))
    return {error_reply(403, "Invalid CSRF token"), ""};
  return {std::nullopt, std::move(csrf)};
}

// Trades the one-use capability for the only session. Check and replacement are one step on the loop
// (nothing is awaited between them), so two browsers racing with the same link cannot both get a session.
Reply bootstrap(ConsoleHandle& handle, const bj::object& body) {
  // Made first so that a failing random source leaves the capability unused.
  std::string key = random_token();
  std::string csrf = random_token();
  const bj::value* sent = body.if_contains("capability");
  double now = handle.clock();
  bool accepted = sent && sent->is_string() && !handle.capability.empty() && now <= handle.bootstrap_expires &&
                  constant_time_equal(std::string_view(sent->as_string()), handle.capability);
  if (!accepted) return error_reply(401, "Configuration link expired");
  handle.capability.clear();
  handle.sessions.clear();
  handle.sessions.emplace(key, ConsoleSession{csrf, now + SESSION_LIFETIME});
  Reply reply = json_reply(200, bj::object{{"csrf", csrf}});
  reply.cookie = std::string(SESSION_COOKIE) + "=" + key + "; HttpOnly; SameSite=Strict; Path=/";
  return reply;
}

asio::awaitable<Reply> run_action(ConsoleHost& host, std::string path, bj::object body) {
  std::exception_ptr failure;
  try {
    auto result = co_await host.action(path, std::move(body));
    co_return json_reply(200, result);
  } catch (...) {
    failure = std::current_exception();
  }
  // Cancelled with its connection (the console's teardown): no answer is written.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);
  Outcome outcome = outcome_of(failure);
  if (outcome.source == Outcome::Source::refusal) co_return error_reply(409, outcome.message);
  std::cerr << "console: " << path << " failed: " << outcome.message << std::endl;
  co_return error_reply(409, ACTION_FAILED);
}

asio::awaitable<Reply> get(ConsoleHandle& handle, ConsoleHost& host, const std::filesystem::path& page,
                           const RequestHead& head) {
  if (head.target == "/") {
    auto text = co_await host.page(page);
    if (!text) throw Failure(FailureKind::io, "Console page missing: " + page.string());
    co_return Reply{200, std::move(*text), true, ""};
  }
  if (head.target != "/api/status" && head.target != "/api/session") co_return error_reply(404, "Unknown route");
  // Reads need the token too: browsers send the cookie to every port of 127.0.0.1, so a page that
  // another local program serves there would otherwise read the status (with its pairing QR codes) or
  // the token itself. The token lives only in the console page's own sessionStorage.
  auto session = check_session(handle, head, true);
  if (session.refused) co_return std::move(*session.refused);
  if (head.target == "/api/session") co_return json_reply(200, bj::object{{"csrf", session.csrf}});
  co_return json_reply(200, co_await host.status());
}

asio::awaitable<Reply> post(ConsoleHandle& handle, ConsoleHost& host, const RequestHead& head,
                            const BodyReader& read_body) {
  auto length = json_body_length(head, BODY_LIMIT);
  if (!length) co_return error_reply(400, "Invalid request");
  auto bytes = co_await read_body(*length);
  if (!bytes) co_return error_reply(400, "Invalid request");
  bj::value value;
  bool parsed = true;
  try {
    value = json::parse(*bytes);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed || !value.is_object()) co_return error_reply(400, "Invalid request");

  if (head.target == "/api/bootstrap") co_return bootstrap(handle, value.as_object());
  if (!is_action_route(head.target)) co_return error_reply(404, "Unknown route");
  auto session = check_session(handle, head, true);
  if (session.refused) co_return std::move(*session.refused);
  co_return co_await run_action(host, head.target, std::move(value.as_object()));
}

}  // namespace

asio::awaitable<Reply> handle_request(ConsoleHandle& handle, ConsoleHost& host, const std::filesystem::path& page,
                                      const RequestHead& head, const BodyReader& read_body) {
  if (head.method == "OPTIONS") co_return error_reply(403, "Cross-origin access is disabled");
  const bool mutating = head.method == "POST";
  if (auto refused = check_boundary(handle, head, mutating)) co_return std::move(*refused);
  if (mutating) co_return co_await post(handle, host, head, read_body);
  co_return co_await get(handle, host, page, head);
}

}  // namespace velmora::console
