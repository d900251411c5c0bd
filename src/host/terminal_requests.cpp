#include "host/terminal_requests.hpp"

#include <iostream>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "console/http_request.hpp"

namespace velmora {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// The console route of "<operation> <id>", when the id is one the console would accept too.
std::optional<std::string> route_of(const std::string& request) {
  auto space = request.find(' ');
  if (space == std::string::npos) return std::nullopt;
  std::string operation = request.substr(0, space);
  std::string id = request.substr(space + 1);
  std::string path;
  if (operation == "approve" || operation == "reject") path = "/api/pairings/" + id + "/" + operation;
  else if (operation == "revoke") path = "/api/devices/" + id + "/revoke";
  else return std::nullopt;
  return path;
}

}  // namespace

asio::awaitable<std::optional<bj::object>> terminal_request(HostState& state, std::string request) {
  std::optional<std::string> route;
  if (request != "pair") {
    route = route_of(request);
    if (!route) co_return std::nullopt;
    // An id the console would not take either names nothing.
    if (!console::is_action_route(*route))
      co_return bj::object{{"error", request.starts_with("revoke") ? "Device unavailable" : "Pairing unavailable"}};
  }
  std::exception_ptr failure;
  try {
    if (!route) {
      auto offering = state.offer_pairing();
      bj::object offer = co_await std::move(offering);
      std::string text = json::compact_ascii(offer);
      co_return bj::object{{"offer", std::move(offer)}, {"text", std::move(text)}};
    }
    auto acting = state.action(*route, bj::object());
    co_return co_await std::move(acting);
  } catch (...) {
    failure = std::current_exception();
  }
  Outcome outcome = outcome_of(failure);
  if (outcome.source == Outcome::Source::aborted) std::rethrow_exception(failure);
  if (outcome.source == Outcome::Source::refusal) co_return bj::object{{"error", outcome.message}};
  std::cerr << "control: " << request << " failed: " << outcome.message << std::endl;
  co_return bj::object{{"error", ACTION_NOT_CONFIRMED}};
}

}  // namespace velmora
