#pragma once
// Asking the system to open a folder with an application (a new project in the desktop app).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

struct CommandLine {
  std::string program;  // absolute path
  std::vector<std::string> args;
};

// "file://" followed by the path with every byte but A-Z a-z 0-9 "-._~/" percent-encoded.
std::string file_url(const std::filesystem::path& path);

// macOS: "/usr/bin/open" "-a" <app> <file URL of the folder>.
CommandLine macos_folder_open(const std::string& app, const std::filesystem::path& folder);

// The command that opens `folder` with `app` here: the macOS form on macOS; elsewhere xdg-open on the
// folder (the desktop's own application choice) when it is installed. None when nothing can open it.
std::optional<CommandLine> folder_open_command(const std::string& app, const std::filesystem::path& folder);

}  // namespace velmora
