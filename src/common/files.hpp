#pragma once
// Files the host owns: atomic replacement through a sibling of their own, with mode 0600.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Writes `content` to a new sibling of `target` made for this write alone (exclusive create, mode 0600
// before the first byte, close-on-exec; "desktop.json" -> "desktop.XXXXXX.tmp"), flushes it to disk,
// renames it over `target` and flushes the folder. Readers see the old or the new file whole, also
// while other threads or processes write the same target; a failure at any step (a full disk, say)
// removes the sibling and leaves `target` as it was. Throws Failure(FailureKind::io). Once the rename
// has replaced `target`, the write counts as done: a folder flush that fails then is logged, not thrown.
void write_file_atomic(const std::filesystem::path& target, std::string_view content);

// Whether `name` is a sibling write_file_atomic makes ("<stem>.XXXXXX.tmp").
bool is_write_sibling(std::string_view name);
// Removes what an interrupted write_file_atomic left in `folder`: siblings last written before
// `older_than` (a write under way is younger); with `stem`, only the siblings of "<stem>.*". Returns
// how many went; what cannot be read or removed is left.
std::size_t remove_stale_siblings(const std::filesystem::path& folder, std::filesystem::file_time_type older_than,
                                  std::string_view stem = {});

// The whole file, or nullopt when it does not exist. Other failures throw Failure(FailureKind::io).
std::optional<std::string> read_file(const std::filesystem::path& path);

// Flushes the folder's entries (a rename or a new name in it) to disk. Throws Failure(FailureKind::io).
void sync_folder(const std::filesystem::path& folder);

}  // namespace velmora
