// The exact JSON reader on arbitrary text: it accepts only well-formed UTF-8, and whatever it accepts
// the writer writes in every form as text that reads back as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/encoding.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"

namespace json = velmora::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  boost::json::value value;
  try {
    value = json::parse(text);
  } catch (const velmora::Failure&) {
    return 0;
  }
  if (!velmora::valid_utf8(text)) std::abort();
  for (bool ascii : {false, true}) {
    for (bool spaced : {false, true}) {
      std::string written = json::write(value, {.ascii = ascii, .spaced = spaced});
      if (ascii)
        for (char c : written)
          if (static_cast<unsigned char>(c) >= 0x80) std::abort();
      boost::json::value again;
      try {
        again = json::parse(written);
      } catch (const velmora::Failure&) {
        std::abort();  // the writer produced text its own reader refuses
      }
      if (!json::equal(value, again)) std::abort();
      // Doubles keep their exact value through the text: writing again gives the same text.
      if (json::write(again, {.ascii = ascii, .spaced = spaced}) != written) std::abort();
    }
  }
  return 0;
}
