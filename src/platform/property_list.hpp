#pragma once
// Reading property lists (XML or binary form): libplist on Linux, CoreFoundation on macOS.
#include <filesystem>
#include <optional>
#include <string>

namespace velmora {

// The string stored under `key` in the top-level dictionary of the property list file `file`;
// nullopt when the key is absent or holds another type. A file that cannot be read throws
// Failure(FailureKind::io); content that is not a property list with a dictionary at the top throws
// Failure(FailureKind::plist).
std::optional<std::string> read_plist_string(const std::filesystem::path& file, const std::string& key);

}  // namespace velmora
