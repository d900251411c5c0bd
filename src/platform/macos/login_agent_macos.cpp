/*
 * Picks launchd as this system's backend, with the build's service label and the user id of this
 * process, which selects the GUI domain.
 */
#include <unistd.h>

#include "build_settings.hpp"
#include "platform/login_agent.hpp"

namespace velmora {

std::unique_ptr<AgentBackend> system_agent(const std::filesystem::path& home, Commands& commands) {
  return launchd_agent(home, build::SERVICE_LABEL, ::getuid(), commands);
}

// Must stay the same path that LaunchdAgent builds for its own file.
std::filesystem::path system_agent_file(const std::filesystem::path& home) {
  return home / "Library" / "LaunchAgents" / (std::string(build::SERVICE_LABEL) + ".plist");
}

}  // namespace velmora
