/*
 * Wraps OpenSSL's random generator, SHA-256 and constant-time comparison; tokens and UUIDs both
 * draw on random_bytes, so a failing generator throws instead of yielding a predictable value.
 */
#include "common/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

#include "common/encoding.hpp"
#include "common/errors.hpp"

namespace velmora {

void random_bytes(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    throw Failure(FailureKind::crypto, "Random source unavailable");
}

std::string random_token() {
  std::array<std::uint8_t, 32> b;
  random_bytes(b);
  auto t = base64url_nopad(b);
  // Wipes the raw bytes with a call the compiler will not drop, as it may a memset on a dying
  // array.
  OPENSSL_cleanse(b.data(), b.size());
  return t;
}

std::string new_uuid4() {
  std::array<std::uint8_t, 16> b;
  random_bytes(b);
  // Sets the version nibble to 4 and the top two variant bits to 10: 0xFF becomes 0x4F here and
  // 0xBF in byte 8.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  auto h = to_hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string sha256_hex(std::string_view bytes) {
  std::array<std::uint8_t, 32> md;
  unsigned len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr) != 1)
    throw Failure(FailureKind::crypto, "SHA-256 failed");
  return to_hex(md);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must match first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace velmora
