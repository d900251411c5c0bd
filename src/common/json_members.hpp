#pragma once
// Reading members of a JSON object whose shape is not trusted (relay and phone messages, stored
// records): an optional string member that is missing or not a string reads as absent; a required
// member that is missing is a failure.
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.hpp"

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

namespace velmora {

// A required member of `object`: Failure(FailureKind::missing_member, "'name'") when absent.
inline const boost::json::value& required_member(const boost::json::object& object, std::string_view name) {
  const boost::json::value* v = object.if_contains(name);
  if (!v) throw Failure(FailureKind::missing_member, "'" + std::string(name) + "'");
  return *v;
}

}  // namespace velmora
