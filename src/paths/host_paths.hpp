#pragma once
// The per-user paths every part of the host shares. Immutable; all paths derive from `home`.
#include <filesystem>

namespace velmora {

struct HostPaths {
  std::filesystem::path home;
  std::filesystem::path base;   // home/Library/Application Support/Orrinvale
  std::filesystem::path host;   // base/host-v2: the service's own files
  std::filesystem::path codex;  // home/.codex
  std::filesystem::path state;  // codex/.codex-global-state.json

  static HostPaths for_user(const std::filesystem::path& home);

  // Creates the host folder with missing parents (default mode), then sets it to 0700, also when it
  // already existed. Throws Failure(FailureKind::io).
  void prepare() const;

  std::filesystem::path run_lock() const { return host / "run.lock"; }
  std::filesystem::path control_socket() const { return host / "control.sock"; }
  std::filesystem::path service_log() const { return host / "service.log"; }
  std::filesystem::path console_handoff() const { return host / "console-handoff.json"; }
  std::filesystem::path relay_config() const { return host / "relay.json"; }
  std::filesystem::path desktop_config() const { return host / "desktop.json"; }
  std::filesystem::path keep_awake_setting() const { return host / "keep-awake.json"; }
  std::filesystem::path device_contacts() const { return host / "device-contacts.json"; }
  std::filesystem::path desktop_socket() const { return base / "desktop.sock"; }
  std::filesystem::path desktop_owner() const { return base / "desktop-owner.json"; }
  // The launch agent file: ~/Library/LaunchAgents/<service label>.plist
  std::filesystem::path agent_file() const;
  std::filesystem::path app_control_socket() const { return codex / "app-server-control" / "app-server-control.sock"; }
};

// HostPaths of the user who runs the program, built once on first use.
const HostPaths& PATHS();

}  // namespace velmora
