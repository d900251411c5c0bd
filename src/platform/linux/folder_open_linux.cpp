#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "platform/folder_open.hpp"

namespace velmora {

namespace {

// xdg-open from PATH (the usual places when PATH is unset).
std::optional<std::string> find_xdg_open() {
  const char* env = std::getenv("PATH");
  std::string_view path = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
  while (!path.empty()) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;  // only absolute entries: never the working folder
    std::string candidate = std::string(dir) + "/xdg-open";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace

// There is no app bundle to name here: the folder goes to the desktop's default handler.
std::optional<CommandLine> folder_open_command(const std::string&, const std::filesystem::path& folder) {
  auto opener = find_xdg_open();
  if (!opener) return std::nullopt;
  return CommandLine{*opener, {folder.string()}};
}

}  // namespace velmora
