#pragma once
// Byte encodings: hex, standard base64 (strict decoder) and URL-safe base64 without padding; UTF-8
// checks and cuts; trimming.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora {

std::string to_hex(std::span<const std::uint8_t> bytes);  // lowercase
// Lowercase or uppercase hex of even length; nullopt otherwise.
std::optional<std::string> from_hex(std::string_view hex);
// The value of one hex digit (either case), or -1.
int hex_value(char c);

std::string base64_encode(std::string_view bytes);  // RFC 4648 alphabet, "=" padding
// The same written to `out`, which holds exactly base64_size(bytes.size()) characters: lets a caller
// encode a large file straight into the string it sends (a JSON string) instead of copying it there.
void base64_encode_to(std::string_view bytes, std::span<char> out);
constexpr std::size_t base64_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }
// Strict: only the standard alphabet, correct padding, length a multiple of 4; nullopt otherwise.
std::optional<std::string> base64_decode(std::string_view text);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing beyond U+10FFFF.
bool valid_utf8(std::string_view text);
// Length of the well-formed UTF-8 sequence at text[i], or, when it is ill-formed, the negated length of
// its maximal valid prefix (at least 1), which stands for one replacement character.
int utf8_sequence(std::string_view text, std::size_t i);
// `bytes` as well-formed UTF-8: every maximal ill-formed subsequence becomes U+FFFD.
std::string replace_invalid_utf8(std::string_view bytes);
// Code points of UTF-8 text: every byte but the continuation bytes counts.
std::size_t count_code_points(std::string_view text);
// The longest prefix of UTF-8 text with at most `limit` code points; never splits a sequence.
std::string_view first_code_points(std::string_view text, std::size_t limit);

// `text` without the characters of `space` at either end: each caller names what counts as white
// space for its format (HTTP's optional white space is only space and tab).
std::string_view trimmed(std::string_view text, std::string_view space);
inline constexpr std::string_view ASCII_SPACE = " \t\r\n\v\f";

std::string base64url_nopad(std::span<const std::uint8_t> bytes);

// Text for HTML or XML: "&", "<" and ">" escaped, and the quotes too for an attribute value or for
// the text of a rendered document (which writes the apostrophe as "&#x27;", as previews always have).
enum class Markup { text, attribute, document };
std::string markup_escaped(std::string_view text, Markup where);

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace velmora
