#pragma once
// Randomness and digests from OpenSSL.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmora {

// Fills `out` from the system's cryptographic source; throws Failure(FailureKind::crypto) if it cannot.
void random_bytes(std::span<std::uint8_t> out);

// 32 random bytes as URL-safe base64 without padding: 43 characters. Capabilities, credentials,
// session keys, CSRF tokens, tickets.
std::string random_token();

// A new random UUID (version 4) in canonical lowercase 36-character form.
std::string new_uuid4();

// SHA-256 of the bytes as 64 lowercase hex digits.
std::string sha256_hex(std::string_view bytes);

// Compares in time that depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace velmora
