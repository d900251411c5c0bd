// Text decoding of arbitrary bytes: always well-formed UTF-8, never more characters than asked for,
// and valid input (after one byte-order mark) comes back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "files/text_decoding.hpp"
#include "common/encoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t max = data[0] % 64 + 1;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  for (std::size_t limit : {max, velmora::TEXT_CUT}) {
    std::string out = velmora::decode_text(in, limit);
    if (!velmora::valid_utf8(out)) std::abort();
    std::size_t characters = 0;
    for (unsigned char c : out) characters += (c & 0xC0) != 0x80;
    if (characters > limit) std::abort();
    std::string_view body = in.substr(0, 3) == "\xEF\xBB\xBF" ? in.substr(3) : in;
    if (limit == velmora::TEXT_CUT && velmora::valid_utf8(body) && out != body) std::abort();
  }
  return 0;
}
