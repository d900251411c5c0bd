#pragma once
// QR codes of pairing offers, as the console page shows them: a PNG image in a data URL.
#include <string>
#include <string_view>

#include <vector>

namespace velmora {

// The QR code of `text` (8-bit mode, error correction level M) as rows of modules, true for dark,
// without a quiet zone. Failures as qr_png.
std::vector<std::vector<bool>> qr_modules(std::string_view text);

// The PNG file of a QR code holding `text` byte for byte (8-bit mode, error correction level M),
// black modules of 6 by 6 pixels on white with a quiet zone of 4 modules. Fails with
// Failure(FailureKind::qr, ...) when the text does not fit a QR code or encoding fails.
std::string qr_png(std::string_view text);

// "data:image/png;base64," followed by the PNG in standard base64 with padding.
std::string qr_data_url(std::string_view text);

}  // namespace velmora
