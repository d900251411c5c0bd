#pragma once
// Files the host owns: atomic replacement through a sibling of their own, with mode 0600.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Writes `content` to a new sibling of `target` made for this write alone (exclusive create, mode 0600
// before the first byte, close-on-exec; "desktop.json" -> "desktop.XXXXXX.tmp"), flushes it to disk,
// renames it over `target` and flushes the folder. Readers see the old or the new file whole, also
// while other threads or processes write the same target; a failure at any step (a full disk, say)
// removes the sibling and leaves `target` as it was. Throws Failure(FailureKind::io).
void write_file_atomic(const std::filesystem::path& target, std::string_view content);

// The whole file, or nullopt when it does not exist. Other failures throw Failure(FailureKind::io).
std::optional<std::string> read_file(const std::filesystem::path& path);

// Flushes the folder's entries (a rename or a new name in it) to disk. Throws Failure(FailureKind::io).
void sync_folder(const std::filesystem::path& folder);

}  // namespace velmora
