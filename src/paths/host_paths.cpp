/*
 * Derives the host's paths from one home folder and creates the host folder; nothing touches the
 * disk until prepare() is called.
 */
#include "paths/host_paths.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "build_settings.hpp"
#include "common/errors.hpp"
#include "platform/login_agent.hpp"
#include "platform/system.hpp"

namespace velmora {

HostPaths HostPaths::for_user(const std::filesystem::path& home) {
  HostPaths p;
  p.home = home;
  p.base = home / "Library" / "Application Support" / "Orrinvale";
  p.host = p.base / "host-v2";
  p.codex = home / ".codex";
  p.state = p.codex / ".codex-global-state.json";
  return p;
}

void HostPaths::prepare() const {
  std::error_code ec;
  std::filesystem::create_directories(host, ec);
  // A folder that already exists is not an error.
  if (ec) throw Failure(FailureKind::io, "Cannot create " + host.string() + ": " + ec.message(), ec.value());
  // create_directories applies the default mode, so the owner-only mode is set separately, on the
  // host folder but not its parents.
  if (::chmod(host.c_str(), 0700) != 0) throw_errno("chmod " + host.string(), errno);
}

// The launch agent on macOS; the systemd user unit on Linux.
std::filesystem::path HostPaths::agent_file() const {
  return system_agent_file(home);
}

// Initialising a function-local static is thread-safe, so concurrent first calls still build it
// once.
const HostPaths& PATHS() {
  static const HostPaths paths = HostPaths::for_user(user_home());
  return paths;
}

}  // namespace velmora
