#pragma once
// Switching the login agent on and off: the agent file, then the service manager (launchd or systemd,
// through AgentBackend).
#include <filesystem>

#include "platform/login_agent.hpp"

namespace velmora {

inline constexpr const char* AGENT_PATH_CHANGED = "后台服务路径已改变，请先停用原组件，再从新安装位置打开";

// On: writes the agent file for `executable` (mode 0600) and loads or starts the agent; a failure of
// that last step restores the previous file. Off: deletes the file and disables the agent.
// Refusals: "Autostart requires the packaged component", "Component executable unavailable",
// AGENT_PATH_CHANGED. Other failures: Failure(FailureKind::command) for the service manager, Failure(FailureKind::io).
void autostart(bool enabled, AgentBackend& agent, const std::filesystem::path& executable, bool packaged);

// The same for this system's agent, this program and the build's packaged flag.
void autostart(bool enabled, const std::filesystem::path& home);

}  // namespace velmora
