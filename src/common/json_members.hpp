#pragma once
// Reading optional string members of a JSON object whose shape is not trusted (relay and phone
// messages, stored records): a member that is missing or not a string reads as absent.
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::json {

// The member `key` when it is a string; null otherwise.
inline const boost::json::string* string_member(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v ? v->if_string() : nullptr;
}

// The member `key` when it is a string; "" otherwise.
inline std::string string_or_empty(const boost::json::object& o, std::string_view key) {
  auto* s = string_member(o, key);
  return s ? std::string(*s) : std::string();
}

// The member `key` when it is a string; nullopt otherwise.
inline std::optional<std::string> optional_string(const boost::json::object& o, std::string_view key) {
  auto* s = string_member(o, key);
  return s ? std::optional<std::string>(std::string(*s)) : std::nullopt;
}

}  // namespace velmora::json
