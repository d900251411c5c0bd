#pragma once
// Text files shown as text: their bytes decoded as UTF-8 whatever they hold.
#include <cstddef>
#include <string>
#include <string_view>

#include "files/preview_limits.hpp"

namespace velmora {

// The bytes decoded as UTF-8 (one leading byte-order mark dropped, every invalid sequence replaced by
// U+FFFD), cut to its first `max_characters` characters.
std::string decode_text(std::string_view bytes, std::size_t max_characters = TEXT_CUT);

}  // namespace velmora
