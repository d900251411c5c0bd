// The base64, hex and UTF-8 validators on arbitrary bytes, each against a plain reference: the strict
// base64 decoder accepts exactly the canonical encodings, hex round-trips, and the UTF-8 check agrees
// with a decoder written from the definition.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/encoding.hpp"

namespace {

// Well-formed UTF-8 by the table of RFC 3629 section 4.
bool reference_utf8(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto in = [&](std::size_t i, unsigned lo, unsigned hi) { return i < s.size() && b(i) >= lo && b(i) <= hi; };
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned c = b(i);
    if (c <= 0x7F) {
      i += 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (!in(i + 1, 0x80, 0xBF)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      if (!in(i + 1, lo, hi) || !in(i + 2, 0x80, 0xBF)) return false;
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      if (!in(i + 1, lo, hi) || !in(i + 2, 0x80, 0xBF) || !in(i + 3, 0x80, 0xBF)) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (velmora::valid_utf8(bytes) != reference_utf8(bytes)) std::abort();

  const std::string encoded = velmora::base64_encode(bytes);
  if (encoded.size() != (size + 2) / 3 * 4) std::abort();
  if (velmora::base64_decode(encoded) != std::optional<std::string>(bytes)) std::abort();
  if (auto decoded = velmora::base64_decode(bytes)) {
    // Strict: only the canonical encoding of what it decodes to is accepted.
    if (velmora::base64_encode(*decoded) != bytes) std::abort();
  }

  const std::string hex = velmora::to_hex(velmora::as_bytes(bytes));
  if (velmora::from_hex(hex) != std::optional<std::string>(bytes)) std::abort();
  if (auto raw = velmora::from_hex(bytes)) {
    if (raw->size() * 2 != size) std::abort();
    if (velmora::from_hex(velmora::to_hex(velmora::as_bytes(*raw))) != raw) std::abort();
  }
  return 0;
}
