#pragma once
// The desktop sharing entry, kept in desktop.json in the host folder.
#include <boost/json/object.hpp>
#include <filesystem>
#include <vector>

#include "paths/host_paths.hpp"
#include "platform/commands.hpp"

namespace velmora {

// desktop.json parsed, or an empty object when the file does not exist. An unreadable file throws
// Failure(FailureKind::io); content that is not a JSON object throws Failure(FailureKind::parse). Never repairs the file.
boost::json::object read_desktop_config(const HostPaths& paths);

// Writes the object as desktop.json on one line, atomically through desktop.tmp (mode 0600), creating
// the host folder (0700) when missing.
void save_desktop_config(const HostPaths& paths, const boost::json::object& value);

// Verifies the app bundle at `app` and returns the path of its command-line program. Runs codesign
// through `commands`. Refusals carry the quoted texts; command failures Failure(FailureKind::command).
// An unreadable bundle or Info.plist throws Failure(FailureKind::io), an Info.plist that is not a property list
// Failure(FailureKind::plist).
std::filesystem::path app_cli(const std::filesystem::path& app, Commands& commands);

// Switching the desktop sharing entry on and off, and launching the Codex app through it. Blocking
// (files and system commands): never call on the event loop.
class DesktopIntegration {
 public:
  // The user's application roots (/Applications, ~/Applications), this program as the wrapper, the
  // packaged flag of the build and the system's commands.
  explicit DesktopIntegration(const HostPaths& paths, Commands& commands = system_commands());

  HostPaths paths;
  Commands& commands;
  std::vector<std::filesystem::path> app_roots;  // in search order; resolved before use
  std::filesystem::path executable;              // the running program; resolved before use
  bool packaged;

  // Finds and verifies a Codex app and records the entry as enabled -> {"status": "configured", ...}.
  boost::json::object enable();
  // Launches the configured app with CODEX_CLI_PATH set to the wrapper -> {"status": "opening", ...}.
  boost::json::object open_desktop();
  // Sets `enabled` to false, keeping the other keys; writes nothing when there is no entry.
  void disable();
};

}  // namespace velmora
