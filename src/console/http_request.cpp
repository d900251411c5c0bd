#include "console/http_request.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "common/encoding.hpp"

namespace velmora::console {

namespace {

// Folds ASCII letters only and ignores the locale: "HOST" equals "host", while bytes from 0x80 up
// match only themselves.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// tchar of HTTP: the characters of methods, field names and cookie names.
bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // OR with 0x20 maps upper case to lower, 'A' (0x41) to 'a' (0x61). The neighbours stay outside
  // the range: '@' becomes 0x60 and '[' becomes 0x7B.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// An empty string is no token, which is what refuses a header line that starts with its colon.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_tchar(static_cast<unsigned char>(c))) return false;
  return true;
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

// HTTP's optional white space.
constexpr std::string_view OWS = " \t";
std::string_view trim_ows(std::string_view s) { return trimmed(s, OWS); }

// Splits off the next line (without its CRLF or LF); false when no line ending is left.
bool next_line(std::string_view& rest, std::string_view& line) {
  // On false, the unterminated text stays in `rest`. Only one CR is removed, so "a\r\r\n" yields
  // "a\r" and the caller's character checks refuse the leftover CR.
  auto lf = rest.find('\n');
  if (lf == std::string_view::npos) return false;
  line = rest.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  rest.remove_prefix(lf + 1);
  return true;
}

}  // namespace

// The views point into `fields`, so adding a field or destroying the head invalidates them.
std::vector<std::string_view> RequestHead::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields)
    if (iequals(n, name)) out.emplace_back(v);
  return out;
}

std::optional<std::string_view> RequestHead::first(std::string_view name) const {
  for (const auto& [n, v] : fields)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::optional<std::size_t> find_head_end(std::string_view data, std::size_t from) {
  // Without this skip, an empty line ahead of the request line would pass for the end of the head.
  auto start = data.find_first_not_of("\r\n");
  if (start == std::string_view::npos) return std::nullopt;
  // The blank line is "\n\n" or "\n\r\n"; a search resumed at `from` re-reads the last two bytes.
  std::size_t i = std::max(start, from >= 2 ? from - 2 : 0);
  // Two bytes are enough because the longest ending has three and at least one of them is new. For
  // "GET / HTTP/1.0\r\n\r" (17 bytes) the next call starts at 15, the LF; once the final LF
  // arrives at 17 it returns 18, the offset where the body starts.
  for (; i < data.size(); ++i) {
    if (data[i] != '\n') continue;
    if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  return std::nullopt;
}

HeadResult parse_request_head(std::string_view head) {
  // The result starts as malformed with no head, so a plain `return out` below reports exactly
  // that. `head` is filled only after every check has passed.
  HeadResult out;
  std::string_view rest = head;
  std::string_view line;
  do {
    if (!next_line(rest, line)) return out;
  } while (line.empty());

  // Request line: method SP target SP version.
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return out;
  auto sp2 = line.find(' ', sp1 + 1);
  // Exactly two spaces may occur: "GET  / HTTP/1.0" has a third and is malformed.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return out;
  RequestHead req;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = line.substr(sp2 + 1);
  if (!is_token(req.method) || req.target.empty()) return out;
  for (char c : req.target) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return out;
  }
  const std::string_view v = req.version;
  // The size is tested first, which makes the fixed indexes valid. "HTTP/2" fails this shape and
  // is malformed; "HTTP/2.0" passes it and is reported as unsupported below, while any 1.x goes
  // on.
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.' || v[5] < '0' || v[5] > '9' || v[7] < '0' ||
      v[7] > '9')
    return out;
  if (v[5] != '1') {
    out.error = HeadError::unsupported_version;
    return out;
  }

  while (next_line(rest, line)) {
    if (line.empty()) break;  // the end of the head
    if (is_ows(line.front())) return out;  // obsolete line folding
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return out;
    // The name is not trimmed, so "Host : a" fails as a token. The split is at the first colon, so
    // "Host: a:80" keeps "a:80" as its value.
    auto name = line.substr(0, colon);
    if (!is_token(name)) return out;
    auto value = trim_ows(line.substr(colon + 1));
    for (char c : value) {
      auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && u != '\t') || u == 0x7F) return out;
    }
    // Tested before adding: the field numbered 100 is stored and the next one ends the parse.
    if (req.fields.size() == FIELD_COUNT_LIMIT) {
      out.error = HeadError::too_many_fields;
      return out;
    }
    req.fields.emplace_back(std::string(name), std::string(value));
  }
  out.head = std::move(req);
  return out;
}

std::optional<std::size_t> json_body_length(const RequestHead& head, std::size_t limit) {
  auto type = head.first("Content-Type");
  // An exact comparison, so "application/json; charset=utf-8" and other letter cases are refused.
  if (!type || *type != "application/json") return std::nullopt;
  for (auto te : head.all("Transfer-Encoding"))
    if (!te.empty()) return std::nullopt;
  std::optional<std::size_t> length;
  for (auto text : head.all("Content-Length")) {
    if (text.empty()) return std::nullopt;
    while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
    // Leading zeros are already gone, so "0000000042" counts as 42 and is not too long. Nine
    // digits fit in size_t, hence the conversion below cannot overflow.
    if (text.size() > 9) return std::nullopt;  // beyond every limit we use
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 10);
    // The number must fill the whole text: "+5" and "-5" do not start as one, and "5, 5" stops at
    // the comma.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (length && *length != n) return std::nullopt;
    length = n;
  }
  // An absent length becomes 0 and is refused in the same way as an announced empty body.
  std::size_t n = length.value_or(0);
  if (n < 1 || n > limit) return std::nullopt;
  return n;
}

std::optional<std::vector<Cookie>> parse_cookies(const std::vector<std::string_view>& headers) {
  std::vector<Cookie> out;
  for (auto header : headers) {
    for (char c : header) {
      auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && u != '\t') || u == 0x7F) return std::nullopt;
    }
    while (!header.empty()) {
      // The split comes before any look at quotes, so a semicolon inside them still separates:
      // a="x;y" gives the piece a="x, whose open quote makes the whole header unparsable.
      auto semi = header.find(';');
      auto piece = trim_ows(header.substr(0, semi));
      header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
      if (piece.empty()) continue;
      Cookie cookie;
      std::string_view value = piece;
      // Splits at the first "=": "a=b=c" is name "a" with value "b=c", and "=x" is nameless like a
      // bare "x".
      if (auto eq = piece.find('='); eq != std::string_view::npos) {
        auto name = trim_ows(piece.substr(0, eq));
        if (!name.empty() && !is_token(name)) return std::nullopt;
        cookie.name = name;
        value = trim_ows(piece.substr(eq + 1));
      }
      if (!value.empty() && value.front() == '"') {
        // The size test catches a lone quote, which would otherwise count as both the opening and
        // the closing one.
        if (value.size() < 2 || value.back() != '"') return std::nullopt;
        value = value.substr(1, value.size() - 2);
      }
      cookie.value = value;
      // Repeated names are all kept, in header order; choosing among them is left to the caller.
      out.push_back(std::move(cookie));
    }
  }
  return out;
}

bool is_action_route(std::string_view path) {
  static constexpr std::array<std::string_view, 8> FIXED = {
      "/api/pairings", "/api/install", "/api/autostart", "/api/uninstall", "/api/desktop/enable", "/api/desktop/open",
      "/api/doctor", "/api/keep-awake"};
  for (auto p : FIXED)
    if (path == p) return true;

  // "/api/(?:pairings/<id>/(?:approve|reject)|devices/<id>/revoke)", id [A-Za-z0-9_-]{1,80}.
  auto id_then = [](std::string_view rest, std::string_view& after) {
    std::size_t n = 0;
    while (n < rest.size() && n <= 80) {
      auto c = static_cast<unsigned char>(rest[n]);
      bool ok = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_' || c == '-';
      if (!ok) break;
      ++n;
    }
    if (n < 1 || n > 80) return false;
    after = rest.substr(n);
    return true;
  };
  std::string_view after;
  if (path.starts_with("/api/pairings/")) {
    if (!id_then(path.substr(14), after)) return false;
    return after == "/approve" || after == "/reject";
  }
  if (path.starts_with("/api/devices/")) {
    if (!id_then(path.substr(13), after)) return false;
    return after == "/revoke";
  }
  return false;
}

}  // namespace velmora::console
