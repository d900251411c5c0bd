#pragma once
// I/O-free reading of what a browser sends the console: the request head, the body rules and the
// Cookie header. Header fields keep their order and repetitions, because the console's checks count
// them ("exactly one Host", "the first Content-Type").
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::console {

// Longest request head (request line and header fields) and most header fields accepted.
inline constexpr std::size_t HEAD_LIMIT = 65536;
inline constexpr std::size_t FIELD_COUNT_LIMIT = 100;

struct RequestHead {
  std::string method;
  std::string target;   // as received, never decoded
  std::string version;  // "HTTP/1.0", "HTTP/1.1", ...
  std::vector<std::pair<std::string, std::string>> fields;  // name as sent, value without outer white space

  // Values of every field with this name (case-insensitive), in order.
  std::vector<std::string_view> all(std::string_view name) const;
  // The first value, or nullopt when absent.
  std::optional<std::string_view> first(std::string_view name) const;
};

// Where the head ends in `data` (just after its blank line), or nullopt while it is incomplete. Lines end
// in CRLF or a bare LF; empty lines before the request line are skipped. `from` lets a reader that
// receives the head in pieces resume the search: pass the length the previous call saw.
std::optional<std::size_t> find_head_end(std::string_view data, std::size_t from = 0);

enum class HeadError { malformed, too_many_fields, unsupported_version };

struct HeadResult {
  std::optional<RequestHead> head;
  HeadError error = HeadError::malformed;  // when `head` is empty
};

// Parses a complete head (as delimited by find_head_end).
HeadResult parse_request_head(std::string_view head);

// The body length a POST announces when its head keeps the body rules: the first Content-Type exactly
// "application/json", no Transfer-Encoding with a non-empty value, Content-Length (0 when absent) a
// decimal integer from 1 to `limit`. Repeated Content-Length fields must agree. nullopt otherwise.
std::optional<std::size_t> json_body_length(const RequestHead& head, std::size_t limit);

// One cookie of a Cookie header; a bare value (no "=") is a nameless cookie, as browsers send it.
struct Cookie {
  std::string name;
  std::string value;  // without surrounding double quotes
};

// Reads Cookie header values (all of them, in order) by the cookie syntax browsers write: pieces
// separated by ";", each "name=value" or a bare value, white space around them ignored, empty pieces
// skipped. The header cannot be parsed (nullopt) when it holds a control character other than tab, when
// a name is not an HTTP token, or when a value opens a double quote that it does not close at its end.
// Other bytes in values are accepted, because cookies of other programs on 127.0.0.1 share this header
// and must not lock the owner out.
std::optional<std::vector<Cookie>> parse_cookies(const std::vector<std::string_view>& headers);

// Whether `path` is one of the console's action routes (fixed paths and the id pattern).
bool is_action_route(std::string_view path);

}  // namespace velmora::console
