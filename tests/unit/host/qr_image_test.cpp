// QR images are checked by decoding them with an independent reader (zbarimg).
#include "host/qr_image.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "common/encoding.hpp"
#include "common/errors.hpp"
#include "platform/commands.hpp"

namespace velmora {
namespace {

std::string decode_with_zbar(const std::string& png) {
  auto file = std::filesystem::temp_directory_path() / ("velmora-qr-" + std::to_string(::getpid()) + ".png");
  {
    std::ofstream out(file, std::ios::binary);
    out << png;
  }
  // QR only: with every symbology on, zbar now and then also reads a short linear barcode out of the
  // QR's modules and prints it as a second symbol.
  auto result = system_commands().run("/usr/bin/zbarimg",
                                      {"--raw", "-q", "-Sdisable", "-Sqrcode.enable", "-Sbinary", file.string()});
  std::filesystem::remove(file);
  EXPECT_EQ(result.status, 0) << result.err;
  std::string text = result.out;
  if (!text.empty() && text.back() == '\n') text.pop_back();  // zbarimg ends each symbol with a line feed
  return text;
}

TEST(QrImage, DecodesToExactlyTheOfferText) {
  const std::string offer =
      R"({"protocolVersion":2,"relayOrigin":"https://relay.example:8443","hostId":"3f0c7a52-3d53-4d8f-9a1b-)"
      R"(0c2b7e9d1a44","hostPublicKey":"Jq8mZ2tW4n7vYc0s1FfXo3KpQe9LrA6dHgB5uViT0wE","pairingId":"9b2d0f6e-)"
      R"(1c4a-4b7e-8f3d-2a6c5e8b1d90","capability":"Qm7vX2pL9sT4wK1nR8yB3cF6hJ0dZ5aE2gU7iO4tY1q","expiresAt":)"
      R"(1797422400.125})";
  auto png = qr_png(offer);
  ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(decode_with_zbar(png), offer);

  auto url = qr_data_url(offer);
  const std::string prefix = "data:image/png;base64,";
  ASSERT_EQ(url.rfind(prefix, 0), 0u);
  EXPECT_EQ(base64_decode(url.substr(prefix.size())), png);
}

TEST(QrImage, RefusesTextBeyondTheLargestCode) {
  EXPECT_THROW(qr_png(std::string(4000, 'a')), Failure);
}

}  // namespace
}  // namespace velmora
