#pragma once
// JSON text in the forms the host's peers expect. Boost.JSON holds the values; this writer adds what
// its serializer lacks (ASCII escaping on demand, spaced separators, shortest round-trip doubles) and
// the reader takes each number's own text so doubles read back identical.
#include <boost/json.hpp>
#include <string>
#include <string_view>

namespace velmora::json {

namespace bj = boost::json;

struct WriteOptions {
  // Characters outside ASCII as \uXXXX escapes (surrogate pairs beyond U+FFFF); else written as they are.
  bool ascii = false;
  // ", " and ": " between members and elements; else "," and ":".
  bool spaced = false;
};

// Writes `value` on one line. Doubles are written in the shortest form that reads back identical and
// always look like doubles ("2.0", "1e+16"); integers as integers.
std::string write(const bj::value& value, WriteOptions options = {});

// Shorthands for the host's forms: compact ASCII (stored records, QR offers), spaced ASCII (control
// replies), spaced as-is (printed replies, console bodies).
inline std::string compact_ascii(const bj::value& v) { return write(v, {.ascii = true, .spaced = false}); }
inline std::string spaced_ascii(const bj::value& v) { return write(v, {.ascii = true, .spaced = true}); }
inline std::string spaced(const bj::value& v) { return write(v, {.ascii = false, .spaced = true}); }

// `text`, well-formed UTF-8, escaped as the inside of a JSON string the way write() writes it without
// ASCII escaping. Eight bytes at a time: message chunks escape texts of megabytes.
void append_escaped(std::string& out, std::string_view text);

// Parses one JSON text exactly (numbers converted from their own text with std::from_chars).
// Throws Failure(FailureKind::parse, ...) on invalid JSON or invalid UTF-8.
bj::value parse(std::string_view text);

// Value equality as JSON means it: objects by key sets and values (order ignored), arrays element by
// element, numbers by value (1 equals 1.0).
bool equal(const bj::value& a, const bj::value& b);

// Python-like truth of a member the peer may omit: absent, null, false, zero, and empty text, lists
// and objects are false.
bool truthy(const bj::value* v);

}  // namespace velmora::json
