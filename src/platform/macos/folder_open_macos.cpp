/*
 * Passes the app and the folder unchanged to macos_folder_open and returns its answer.
 */
#include "platform/folder_open.hpp"

namespace velmora {

std::optional<CommandLine> folder_open_command(const std::string& app, const std::filesystem::path& folder) {
  return macos_folder_open(app, folder);
}

}  // namespace velmora
