#include "common/json.hpp"

#include <fast_float/fast_float.h>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serializer.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/encoding.hpp"
#include "common/errors.hpp"

namespace velmora::json {

namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_u(std::string& out, unsigned code) {
  out += "\\u";
  out += HEX[(code >> 12) & 0xF];
  out += HEX[(code >> 8) & 0xF];
  out += HEX[(code >> 4) & 0xF];
  out += HEX[code & 0xF];
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i. Invalid bytes give U+FFFD.
unsigned next_code_point(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length; 0 marks a byte that cannot start a sequence, such
  // as a stray continuation byte.
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  unsigned cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      // Only one byte is skipped, so what follows is examined afresh: the bytes C3 41 give U+FFFD
      // and then "A", not one replacement that swallows the letter.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;
constexpr std::uint64_t ONES = 0x0101010101010101ULL;

constexpr std::array<bool, 256> NEEDS_ESCAPE = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = table['\\'] = true;
  return table;
}();

// One ASCII character as the writer writes it inside a string.
void append_ascii(std::string& out, unsigned char c, bool ascii) {
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    default:
      if (c < 0x20 || (ascii && c == 0x7F)) append_u(out, c);
      else out += static_cast<char>(c);
  }
}

// Where the run from `i` that the writer copies as it is ends, found eight bytes at a time (a rest
// shorter than eight is left to the caller): no quote, backslash or control character, and with
// `ascii_only` no DEL and nothing above it either (what \u escapes or a UTF-8 check must see).
std::size_t unescaped_end(std::string_view s, std::size_t i, bool ascii_only) {
  while (i + 8 <= s.size()) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    std::uint64_t quote = w ^ (ONES * '"'), backslash = w ^ (ONES * '\\');
    std::uint64_t hit = ((w - ONES * 0x20) & ~w) | ((quote - ONES) & ~quote) | ((backslash - ONES) & ~backslash);
    if (ascii_only) {
      std::uint64_t del = w ^ (ONES * 0x7F);
      hit |= w | ((del - ONES) & ~del);
    }
    if (hit & HIGH_BITS) break;
    i += 8;
  }
  return i;
}

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    i = unescaped_end(s, i, false);
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (!NEEDS_ESCAPE[c]) continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    append_ascii(out, c, false);
  }
  out.append(s.substr(run));
}

namespace {

void write_string(std::string& out, std::string_view s, bool ascii) {
  out += '"';
  if (!ascii && valid_utf8(s)) {  // the common case, eight bytes at a time
    append_escaped(out, s);
    out += '"';
    return;
  }
  for (std::size_t i = 0; i < s.size();) {
    // Plain ASCII (base64, most text) is copied as it is; the rest goes character by character.
    if (std::size_t end = unescaped_end(s, i, true); end > i) {
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      append_ascii(out, c, ascii);
      continue;
    }
    if (!ascii) {
      std::size_t start = i;
      unsigned cp = next_code_point(s, i);
      if (cp == 0xFFFD && i == start + 1) out += "\xEF\xBF\xBD";
      else out.append(s.substr(start, i - start));
      continue;
    }
    unsigned cp = next_code_point(s, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_u(out, 0xD800 + (cp >> 10));
      append_u(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_u(out, cp);
    }
  }
  out += '"';
}

// The shortest text that reads back as `d`, in the form std::to_chars gives it (fixed or scientific,
// whichever is shorter, fixed on a tie, an exponent of at least two digits). The digits come from
// Boost.JSON's own shortest writer ("1.5E2"), since std::to_chars for doubles would make every process
// load libm for the rounding-mode calls of its long-double path, at a cost of page faults per command.
void write_shortest(std::string& out, double d) {
  bj::value v(d);
  bj::serializer sr;
  sr.reset(&v);
  char buf[64];
  std::string_view text = sr.read(buf);
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  // digits × 10^exponent
  std::string digits;
  // The value is kept as a whole number times a power of ten. "1.5E2" gives the digits "15" and
  // the exponent -1 for the one fraction digit, then +2 from the suffix: 15 × 10^1.
  int exponent = 0;
  std::size_t i = 0;
  bool fraction = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      fraction = true;
    } else {
      digits += text[i];
      if (fraction) --exponent;
    }
  }
  if (i + 1 < text.size()) {
    int e = 0;
    // std::from_chars accepts a minus sign but not a plus, so a plus is stepped over.
    std::from_chars(text.data() + i + 1 + (text[i + 1] == '+'), text.data() + text.size(), e);
    exponent += e;
  }
  // Zeros at either end would distort the length comparison below. Leading ones are dropped
  // without effect on the value, while each trailing one moves into the exponent; a zero value
  // ends up with no digits at all.
  std::size_t first = digits.find_first_not_of('0');
  digits.erase(0, first == std::string::npos ? digits.size() : first);
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  // Written before the zero test, so negative zero keeps its sign and write_double makes it
  // "-0.0".
  if (negative) out += '-';
  if (digits.empty()) {
    out += '0';
    return;
  }
  const int n = static_cast<int>(digits.size());
  // The exponent once the point stands after the first digit: 15 × 10^1 gives 1 + 2 - 1 = 2, for
  // 1.5e+02.
  const int scientific_exponent = exponent + n - 1;
  const int magnitude = std::abs(scientific_exponent);
  // Counts the digits, a point if there is more than one digit, "e" with its sign, and two or
  // three exponent digits.
  const int scientific_length = n + (n > 1) + 2 + (magnitude < 100 ? 2 : 3);
  // The three cases are trailing zeros, a point inside the digits, and a leading "0." with zeros.
  // 150 takes 3 characters against 7 and stays fixed; 0.0001 takes 6 against 5 and becomes 1e-04.
  const int fixed_length = exponent >= 0 ? n + exponent : -exponent < n ? n + 1 : 2 - exponent;
  if (fixed_length <= scientific_length) {
    if (exponent > 0) {
      // A whole number with zeros after its shortest digits: written exactly, as std::to_chars does
      // (123456789012345683968, not 123456789012345680000); the same length either way.
      char whole[400];
      // The sign is already written, hence fabs. Fixed form is chosen only when no longer than the
      // scientific one, so the text is far shorter than the buffer.
      int length = std::snprintf(whole, sizeof whole, "%.0f", std::fabs(d));
      out.append(whole, static_cast<std::size_t>(length));
    } else if (exponent == 0) {
      out += digits;
    } else if (-exponent < n) {
      // Digits "125" with exponent -2 put one digit before the point: 1.25.
      out.append(digits, 0, static_cast<std::size_t>(n + exponent));
      out += '.';
      out.append(digits, static_cast<std::size_t>(n + exponent));
    } else {
      out += "0.";
      // Digit "5" with exponent -2 needs 2 - 1 = 1 zero after the point: 0.05.
      out.append(static_cast<std::size_t>(-exponent - n), '0');
      out += digits;
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += scientific_exponent < 0 ? "e-" : "e+";
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
}

void write_double(std::string& out, double d) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  std::size_t start = out.size();
  write_shortest(out, d);
  // Without the suffix, 3.0 would be written as "3" and read back as an integer. The search begins
  // at this number's own text, since earlier output may well contain a point or an "e".
  if (out.find_first_of(".eE", start) == std::string::npos) out += ".0";
}

void write_value(std::string& out, const bj::value& v, const WriteOptions& o) {
  switch (v.kind()) {
    case bj::kind::null: out += "null"; break;
    case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case bj::kind::int64: {
      // The longest 64-bit integer, sign included, has 20 characters, so the conversion always
      // fits and ec needs no check.
      char buf[32];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get_int64());
      out.append(buf, end);
      break;
    }
    case bj::kind::uint64: {
      char buf[32];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out.append(buf, end);
      break;
    }
    case bj::kind::double_: write_double(out, v.get_double()); break;
    case bj::kind::string: write_string(out, v.get_string(), o.ascii); break;
    case bj::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += o.spaced ? ", " : ",";
        first = false;
        write_value(out, e, o);
      }
      out += ']';
      break;
    }
    case bj::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += o.spaced ? ", " : ",";
        first = false;
        write_string(out, kv.key(), o.ascii);
        out += o.spaced ? ": " : ":";
        write_value(out, kv.value(), o);
      }
      out += '}';
      break;
    }
  }
}

// basic_parser handler that builds a value like boost::json::parser, except that doubles are converted
// from their own text with fast_float (Boost 1.81's own conversion is sometimes 1 ulp off). fast_float is
// the algorithm libstdc++'s std::from_chars uses, and Apple's libc++ has no floating-point from_chars, so
// numbers read back bit-identical on both systems.
struct ExactHandler {
  // basic_parser requires these limits from its handler; the largest size_t in effect lifts them,
  // leaving nesting depth as the limit that parse() sets.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // Finished values wait here until their container closes: for [1,2] both numbers are pushed,
  // then push_array(2) replaces them with one array.
  bj::value_stack st;
  // Holds the text of a number that arrives in parts. Each callback that completes a number must
  // clear it, or the next double would be converted with leftover digits in front.
  std::string number;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t n, bj::error_code&) { st.push_object(n); return true; }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) { st.push_array(n); return true; }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) { st.push_chars(s); return true; }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) { st.push_key(s); return true; }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) { st.push_chars(s); return true; }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) { st.push_string(s); return true; }
  bool on_number_part(bj::string_view s, bj::error_code&) { number.append(s.data(), s.size()); return true; }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) { number.clear(); st.push_int64(i); return true; }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) { number.clear(); st.push_uint64(u); return true; }
  bool on_double(double d, bj::string_view s, bj::error_code& ec) {
    // s is only the last part of the number's text; the earlier ones came through on_number_part.
    number.append(s.data(), s.size());
    double exact = d;
    auto r = fast_float::from_chars(number.data(), number.data() + number.size(), exact);
    // If the conversion fails or overflows, the parser's own result stands in, and the check below
    // decides whether that is finite.
    if (r.ec != std::errc() || !std::isfinite(exact)) exact = d;
    number.clear();
    // A number beyond the double range has no value here: as infinity it would be written back as
    // null, silently changing what a peer sent.
    if (!std::isfinite(exact)) {
      ec = bj::error::exponent_overflow;
      return false;
    }
    st.push_double(exact);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) { st.push_bool(b); return true; }
  bool on_null(bj::error_code&) { st.push_null(); return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

// Once either side is a double, both are compared as doubles: 1 equals 1.0, and an integer beyond
// 2^53 is rounded first, so 9007199254740993 equals 9007199254740992.0. Two integers are compared
// exactly.
bool numbers_equal(const bj::value& a, const bj::value& b) {
  if (a.is_double() || b.is_double()) {
    auto as = [](const bj::value& v) {
      return v.is_double() ? v.get_double() : v.is_int64() ? double(v.get_int64()) : double(v.get_uint64());
    };
    return as(a) == as(b);
  }
  if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
  if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
  const auto& i = a.is_int64() ? a : b;
  const auto& u = a.is_int64() ? b : a;
  // The sign is checked before the cast, which would make -1 equal to 18446744073709551615.
  return i.get_int64() >= 0 && static_cast<std::uint64_t>(i.get_int64()) == u.get_uint64();
}

}  // namespace

std::string write(const bj::value& value, WriteOptions options) {
  std::string out;
  write_value(out, value, options);
  return out;
}

bj::value parse(std::string_view text) {
  bj::parse_options opt;
  // Deeper nesting is a parse error, which also bounds how far write_value and equal recurse on a
  // parsed value.
  opt.max_depth = 128;
  bj::basic_parser<ExactHandler> p(opt);
  // The value stack has to be reset before the first push.
  p.handler().st.reset();
  bj::error_code ec;
  // false says that no more text follows, so a truncated document is reported as an error instead
  // of waiting for the rest.
  auto n = p.write_some(false, text.data(), text.size(), ec);
  // The parser stops after one complete value, so "1 2" gets here without an error but with text
  // left over.
  if (!ec && n < text.size()) ec = bj::error::extra_data;
  if (ec) throw Failure(FailureKind::parse, "Invalid JSON: " + ec.message());
  return p.handler().st.release();
}

bool truthy(const bj::value* v) {
  // An absent member, passed as a null pointer, counts the same as JSON null.
  if (!v) return false;
  switch (v->kind()) {
    case bj::kind::null: return false;
    case bj::kind::bool_: return v->get_bool();
    case bj::kind::int64: return v->get_int64() != 0;
    case bj::kind::uint64: return v->get_uint64() != 0;
    case bj::kind::double_: return v->get_double() != 0;
    // Only emptiness counts, so the strings "0" and "false" are true.
    case bj::kind::string: return !v->get_string().empty();
    case bj::kind::array: return !v->get_array().empty();
    case bj::kind::object: return !v->get_object().empty();
  }
  return false;
}

bool equal(const bj::value& a, const bj::value& b) {
  // Numbers go first because equal ones may differ in kind, which the next check would reject.
  if (a.is_number() && b.is_number()) return numbers_equal(a, b);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case bj::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!equal(x[i], y[i])) return false;
      return true;
    }
    case bj::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      // Keys within an object are unique, so with equal sizes, finding each key of x in y proves
      // that y has no others. Member order does not matter.
      if (x.size() != y.size()) return false;
      for (const auto& kv : x) {
        auto it = y.find(kv.key());
        if (it == y.end() || !equal(kv.value(), it->value())) return false;
      }
      return true;
    }
    default:
      // Null, booleans and strings of the same kind remain here; containers were taken apart above
      // so that numbers nested in them also compare by value.
      return a == b;
  }
}

}  // namespace velmora::json
