#pragma once
// A QR code drawn in a terminal with Unicode half blocks: each character is two modules, one above
// the other. Light modules are drawn (block characters), dark ones left blank, as on a terminal's
// dark background; a quiet zone of light modules surrounds the code.
#include <string>
#include <string_view>

namespace velmora {

inline constexpr int TERMINAL_QR_QUIET_MODULES = 4;  // the standard quiet zone

// The lines of the code of `text`, each ending in a line feed. Failures as qr_png.
std::string terminal_qr(std::string_view text);

}  // namespace velmora
