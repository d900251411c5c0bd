#pragma once
// The control requests behind the terminal's pairing and device commands. They are the console's
// pairing and device actions (same refusals, same bound), asked over control.sock:
//   "pair"          -> {"offer": <offer>, "text": <the offer's compact ASCII JSON, the QR code's content>}
//   "approve <id>"  -> {"approved": true}
//   "reject <id>"   -> {"rejected": true}
//   "revoke <id>"   -> {"revoked": true}
// A refusal answers {"error": <its message>}; any other failure {"error": "Action failed; no success
// confirmed"}, as the console answers them.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <optional>
#include <string>

#include "host/host_state.hpp"

namespace velmora {

inline constexpr const char* ACTION_NOT_CONFIRMED = "Action failed; no success confirmed";

// The answer to `request` when it is one of the requests above; nullopt otherwise.
boost::asio::awaitable<std::optional<boost::json::object>> terminal_request(HostState& state, std::string request);

}  // namespace velmora
