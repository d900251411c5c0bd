/*
 * Builds the macOS command that opens a folder, passing the folder as a percent-encoded file URL.
 */
#include "platform/folder_open.hpp"

namespace velmora {

std::string file_url(const std::filesystem::path& path) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out = "file://";
  // Unsigned bytes keep both HEX indexes within 0 to 15: a space becomes %20, and é in UTF-8
  // becomes %C3%A9.
  for (unsigned char c : path.native()) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    }
  }
  return out;
}

CommandLine macos_folder_open(const std::string& app, const std::filesystem::path& folder) {
  return {"/usr/bin/open", {"-a", app, file_url(folder)}};
}

}  // namespace velmora
