#pragma once
// MIME types guessed from a file name's suffix, for previews, browse entries and picked files.
#include <string_view>

namespace velmora {

inline constexpr std::string_view OCTET_STREAM = "application/octet-stream";

// The type for the name's last suffix, compared without regard to case; empty when the suffix names
// no known type (or the name has none).
std::string_view guess_mime(std::string_view name);

// guess_mime, or OCTET_STREAM when it gives none.
std::string_view mime_or_octet_stream(std::string_view name);

}  // namespace velmora
