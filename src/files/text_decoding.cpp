#include "files/text_decoding.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace velmora {

std::string decode_text(std::string_view bytes, std::size_t max_characters) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(std::min(n, max_characters * 4));
  std::size_t characters = 0;
  std::size_t run = 0;  // start of the valid bytes not yet copied
  std::size_t i = 0;
  auto flush = [&](std::size_t upto) {
    out.append(bytes.data() + run, upto - run);
  };
  while (i < n && characters < max_characters) {
    // ASCII eight bytes at a time while the cut is far away.
    if (s[i] < 0x80) {
      while (i + 8 <= n && max_characters - characters > 8) {
        std::uint64_t word;
        std::memcpy(&word, s + i, 8);
        if (word & 0x8080808080808080ull) break;
        i += 8;
        characters += 8;
      }
      if (i < n && s[i] < 0x80 && characters < max_characters) {
        ++i;
        ++characters;
      }
      continue;
    }
    unsigned char c = s[i];
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else len = 0;
    // The longest prefix of a valid sequence: one replacement character stands for it.
    std::size_t valid = 0;
    if (len) {
      valid = 1;
      if (i + 1 < n && s[i + 1] >= lo && s[i + 1] <= hi) {
        valid = 2;
        while (valid < len && i + valid < n && (s[i + valid] & 0xC0) == 0x80) ++valid;
      }
    }
    if (len && valid == len) {
      i += len;
      ++characters;
      continue;
    }
    flush(i);
    out.append("\xEF\xBF\xBD");
    ++characters;
    i += std::max<std::size_t>(valid, 1);
    run = i;
  }
  flush(i);
  return out;
}

}  // namespace velmora
