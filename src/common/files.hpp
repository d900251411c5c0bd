#pragma once
// Files the host owns: atomic replacement through a ".tmp" sibling with mode 0600.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The sibling a write goes through: the target's name with its last suffix replaced by ".tmp"
// ("desktop.json" -> "desktop.tmp"; a name without suffix gets ".tmp" appended).
std::filesystem::path temp_sibling(const std::filesystem::path& target);

// Writes `content` to the ".tmp" sibling (created or truncated, mode 0600), optionally flushes it to
// disk, and renames it over `target`. Either the rename happens or `target` is untouched.
// Throws Failure("io").
void write_file_atomic(const std::filesystem::path& target, std::string_view content, bool flush = false);

// The whole file, or nullopt when it does not exist. Other failures throw Failure("io").
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace velmora
