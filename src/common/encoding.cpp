#include "common/encoding.hpp"

#include <array>
#include <cstring>
#include <stdexcept>

namespace velmora {

namespace {
constexpr char STD[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Writes the base64 of `in` to `out`, which has room for all of it.
void encode_to(std::span<const std::uint8_t> in, const char* alphabet, bool pad, char* out) {
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3, out += 4) {
    // Three bytes form 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5
    // and 46, or "TWFu".
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out[0] = alphabet[(v >> 18) & 63];
    out[1] = alphabet[(v >> 12) & 63];
    out[2] = alphabet[(v >> 6) & 63];
    out[3] = alphabet[v & 63];
  }
  std::size_t rest = in.size() - i;
  // One leftover byte gives two characters and two pads ("M" becomes "TQ=="), two give three and
  // one pad ("Ma" becomes "TWE=").
  if (rest) {
    std::uint32_t v = in[i] << 16;
    if (rest == 2) v |= in[i + 1] << 8;
    *out++ = alphabet[(v >> 18) & 63];
    *out++ = alphabet[(v >> 12) & 63];
    if (rest == 2) *out++ = alphabet[(v >> 6) & 63];
    else if (pad) *out++ = '=';
    // Both cases have written three characters by now when padding, so this is the fourth.
    if (pad) *out = '=';
  }
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Standard alphabet values; 0xFF for every other byte, "=" included.
constexpr std::array<std::uint8_t, 256> B64_TABLE = [] {
  std::array<std::uint8_t, 256> t{};
  // Alphabet values stay below 64, so bit 7 is set only in this filler; base64_decode tests that
  // bit.
  for (auto& v : t) v = 0xFF;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(STD[i])] = i;
  return t;
}();

}  // namespace

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int utf8_sequence(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  int len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
  else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    if (i + k >= s.size()) return -k;
    auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) return -k;
    lo = 0x80;
    hi = 0xBF;
  }
  return len;
}

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    int n = utf8_sequence(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += -n;
    }
  }
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 15];
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
  // Odd length is refused before pairing digits; empty input passes and gives an empty string.
  if (hex.size() % 2) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "7f" gives 7 * 16 + 15 = 127.
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out(base64_size(bytes.size()), '\0');
  encode_to(as_bytes(bytes), STD, true, out.data());
  return out;
}

void base64_encode_to(std::string_view bytes, std::span<char> out) {
  // encode_to cannot see where the output ends, so a shorter span would be overrun; the exact
  // match is enforced first.
  if (out.size() != base64_size(bytes.size())) throw std::length_error("base64_encode_to: output of the wrong size");
  encode_to(as_bytes(bytes), STD, true, out.data());
}

std::string base64url_nopad(std::span<const std::uint8_t> bytes) {
  // 32 bytes give (128 + 2) / 3 = 43 characters, and one byte gives 2.
  std::string out((bytes.size() * 4 + 2) / 3, '\0');  // no padding: the last group keeps 2 or 3 characters
  encode_to(bytes, URL, false, out.data());
  return out;
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  auto continuation = [p](std::size_t at) { return (p[at] & 0xC0) == 0x80; };
  for (std::size_t i = 0; i < n;) {
    // Runs of ASCII eight bytes at a time: most of what passes here is ASCII.
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
    } else if (c < 0xC2) {  // a continuation byte, or the lead of an overlong two-byte form
      return false;
    } else if (c < 0xE0) {
      if (i + 1 >= n || !continuation(i + 1)) return false;
      i += 2;
    } else if (c < 0xF0) {
      // Each lead byte allows its own range for the second byte: E0 excludes the overlong forms,
      // ED the surrogates.
      if (i + 2 >= n || !continuation(i + 2)) return false;
      const unsigned char b = p[i + 1];
      if (c == 0xE0 ? (b < 0xA0 || b > 0xBF) : c == 0xED ? (b < 0x80 || b > 0x9F) : (b & 0xC0) != 0x80) return false;
      i += 3;
    } else if (c < 0xF5) {
      if (i + 3 >= n || !continuation(i + 2) || !continuation(i + 3)) return false;
      const unsigned char b = p[i + 1];
      if (c == 0xF0 ? (b < 0x90 || b > 0xBF) : c == 0xF4 ? (b < 0x80 || b > 0x8F) : (b & 0xC0) != 0x80) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += !is_continuation(c);
  return count;
}

std::string_view first_code_points(std::string_view text, std::size_t limit) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    // The cut falls on the lead byte of the first code point too many, so the last one kept
    // retains its continuation bytes. With limit 1, the bytes C3 A9 31 are cut at index 2. The
    // result is a view into the caller's text.
    if (seen == limit) return text.substr(0, i);
    ++seen;
  }
  return text;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4) return std::nullopt;
  if (text.empty()) return std::string();
  // Every quad but the last holds four alphabet characters; the last may end in one or two "=".
  std::size_t pads = text.back() == '=' ? (text[text.size() - 2] == '=' ? 2 : 1) : 0;
  std::string out(text.size() / 4 * 3 - pads, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // The last quad is left to the code after the loop, since only it may hold padding. The text is
  // not empty here, so the subtraction cannot wrap.
  const std::size_t full = text.size() / 4 - 1;
  // Table lookups OR-ed together: any invalid character (0xFF) shows in the high bits at the end of a
  // quad, so the hot loop has one branch per four characters.
  for (std::size_t q = 0; q < full; ++q, in += 4, dst += 3) {
    std::uint32_t a = B64_TABLE[in[0]], b = B64_TABLE[in[1]], c = B64_TABLE[in[2]], d = B64_TABLE[in[3]];
    if ((a | b | c | d) & 0x80) return std::nullopt;
    std::uint32_t n = (a << 18) | (b << 12) | (c << 6) | d;
    dst[0] = static_cast<unsigned char>(n >> 16);
    dst[1] = static_cast<unsigned char>(n >> 8);
    dst[2] = static_cast<unsigned char>(n);
  }
  // in and dst now point at the last quad and its output; padded places count as zero bits.
  std::uint32_t v[4];
  for (int k = 0; k < 4; ++k) {
    if (k >= 4 - static_cast<int>(pads)) {
      v[k] = 0;
      continue;
    }
    v[k] = B64_TABLE[in[k]];
    if (v[k] & 0x80) return std::nullopt;  // also "=" before the padding
  }
  // "TQ==" gives 0x4D0000, whose low 16 bits are zero, and is accepted; "TR==" gives 0x4D1000 and
  // is refused, so no two texts decode to the same bytes.
  std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
  // Canonical form only: the bits that padding drops must be zero.
  if ((pads == 1 && (n & 0xFF)) || (pads == 2 && (n & 0xFFFF))) return std::nullopt;
  dst[0] = static_cast<unsigned char>(n >> 16);
  // out was sized without the padded bytes, so these writes must be skipped when there are pads.
  if (pads < 2) dst[1] = static_cast<unsigned char>(n >> 8);
  if (pads < 1) dst[2] = static_cast<unsigned char>(n);
  return out;
}

std::string markup_escaped(std::string_view text, Markup where) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += where == Markup::text ? "\"" : "&quot;"; break;
      case '\'':
        out += where == Markup::attribute ? "&#39;" : where == Markup::document ? "&#x27;" : "'";
        break;
      default: out += c;
    }
  }
  return out;
}

std::string_view trimmed(std::string_view text, std::string_view space) {
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace velmora
