#include "paths/host_paths.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "build_settings.hpp"
#include "common/errors.hpp"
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
  if (ec) throw Failure("io", "Cannot create " + host.string() + ": " + ec.message(), ec.value());
  if (::chmod(host.c_str(), 0700) != 0) throw_errno("chmod " + host.string(), errno);
}

std::filesystem::path HostPaths::agent_file() const {
  return home / "Library" / "LaunchAgents" / (std::string(build::SERVICE_LABEL) + ".plist");
}

const HostPaths& PATHS() {
  static const HostPaths paths = HostPaths::for_user(user_home());
  return paths;
}

}  // namespace velmora
