#pragma once
// Reading one message from the relay: what it is and the fields its handling needs.
#include <boost/json/object.hpp>
#include <string>
#include <string_view>

namespace velmora {

struct RelayMessage {
  enum class Kind {
    open,     // a phone connection: `id`, `body` (the whole message, the peer's info)
    data,     // a Noise message for `id`: `body`
    close,    // the phone connection `id` ended
    reply,    // the reply (`type`, `key`) to a control request
    ignored,  // an unknown type, or data / close without an id
  };
  Kind kind = Kind::ignored;
  std::string type;
  std::string id;
  std::string key;
  boost::json::object body;
};

// Failure "protocol" for text that is not a JSON object, lacks a string `type`, or an "open"
// without a string `id` and `role`.
RelayMessage read_relay_message(std::string_view text);

}  // namespace velmora
