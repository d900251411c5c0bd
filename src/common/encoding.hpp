#pragma once
// Byte encodings: hex, standard base64 (strict decoder) and URL-safe base64 without padding.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora {

std::string to_hex(std::span<const std::uint8_t> bytes);  // lowercase
// Lowercase or uppercase hex of even length; nullopt otherwise.
std::optional<std::string> from_hex(std::string_view hex);

std::string base64_encode(std::string_view bytes);  // RFC 4648 alphabet, "=" padding
// Strict: only the standard alphabet, correct padding, length a multiple of 4; nullopt otherwise.
std::optional<std::string> base64_decode(std::string_view text);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing beyond U+10FFFF.
bool valid_utf8(std::string_view text);

std::string base64url_nopad(std::span<const std::uint8_t> bytes);

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace velmora
