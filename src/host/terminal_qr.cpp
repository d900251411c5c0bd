#include "host/terminal_qr.hpp"

#include <vector>

#include "host/qr_image.hpp"

namespace velmora {

std::string terminal_qr(std::string_view text) {
  const auto code = qr_modules(text);
  const int width = static_cast<int>(code.size());
  const int side = width + 2 * TERMINAL_QR_QUIET_MODULES;
  auto light = [&](int y, int x) {
    y -= TERMINAL_QR_QUIET_MODULES;
    x -= TERMINAL_QR_QUIET_MODULES;
    if (y < 0 || y >= width || x < 0 || x >= width) return true;  // quiet zone
    return !code[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
  };
  std::string out;
  // An odd number of rows leaves the last character's lower half light: more quiet zone.
  for (int y = 0; y < side; y += 2) {
    for (int x = 0; x < side; ++x) {
      bool top = light(y, x);
      bool bottom = y + 1 < side ? light(y + 1, x) : true;
      out += top && bottom ? "█" : top ? "▀" : bottom ? "▄" : " ";
    }
    out += '\n';
  }
  return out;
}

}  // namespace velmora
