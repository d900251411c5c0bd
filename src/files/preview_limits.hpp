#pragma once
// The bounds and texts that the parts of a file preview share: the reading of the file, the Office
// renderer and the text decoder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "common/stop.hpp"

namespace velmora {

// Bounds the file's size and the expanded size of the Office parts that are parsed.
inline constexpr std::uint64_t PREVIEW_LIMIT = 20971520;
// Characters (code points) of Office HTML and of decoded text.
inline constexpr std::size_t TEXT_CUT = 1000000;

inline constexpr std::string_view DOCUMENT_PART_TOO_LARGE = "文档展开后过大";
inline constexpr std::string_view PREVIEW_STOPPED = "Preview stopped";

// The session that asked for the preview has ended: the reading and parsing give up at their next step.
inline void throw_if_stopped(const StopToken& stop) {
  if (stop.stop_requested()) throw Failure(FailureKind::cancelled, std::string(PREVIEW_STOPPED));
}

}  // namespace velmora
