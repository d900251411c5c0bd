#pragma once
// The per-user login service that starts `run --no-browser --managed`: a launchd agent in the user's
// GUI domain on macOS, a systemd user unit elsewhere. The switch-on/off logic (host/login_agent)
// drives whichever backend the system has through this one interface.
#include <sys/types.h>

#include <boost/json/value.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/commands.hpp"

namespace velmora {

class AgentBackend {
 public:
  virtual ~AgentBackend() = default;
  // The agent file.
  virtual std::filesystem::path file() const = 0;
  // The agent file's content for `executable`: the same bytes for the same label and path.
  virtual std::string content(const std::filesystem::path& executable) const = 0;
  // Whether the service manager has the agent loaded. Any answer but yes or no throws
  // Failure(FailureKind::command, "Cannot inspect background service").
  virtual bool loaded() = 0;
  // Takes a loaded agent out of the service manager (launchctl bootout).
  virtual void unload() = 0;
  // After the file was written: enable the agent, then load it when it was not loaded, or start it
  // (leaving a running service alone) when it was. Throws Failure(FailureKind::command) on a failed step.
  virtual void activate(bool was_loaded) = 0;
  // The end of the managed service's own run: launchd boots the agent out (it is loaded again at the
  // next login); systemd needs nothing, as a clean exit is final under Restart=on-failure.
  virtual void release_managed_run() = 0;
  // Switch-off: removes the agent file through `remove_file` and disables the agent. A running
  // service is not stopped.
  virtual void deactivate(const std::function<void()>& remove_file) = 0;
};

// ~/Library/LaunchAgents/<label>.plist, run through /bin/launchctl in the domain gui/<uid>.
std::unique_ptr<AgentBackend> launchd_agent(const std::filesystem::path& home, const std::string& label, uid_t uid,
                                            Commands& commands);
// ~/.config/systemd/user/<label>.service, run through `systemctl --user`.
std::unique_ptr<AgentBackend> systemd_user_agent(const std::filesystem::path& home, const std::string& label,
                                                 Commands& commands, std::string systemctl = "/usr/bin/systemctl");

// This system's backend for the build's service label.
std::unique_ptr<AgentBackend> system_agent(const std::filesystem::path& home, Commands& commands = system_commands());
// This system's agent file for the build's service label (its existence is the status's `autostart`).
std::filesystem::path system_agent_file(const std::filesystem::path& home);

// A deterministic XML property list of a JSON value: objects become dictionaries with their keys in
// sorted order, arrays arrays, strings strings, booleans <true/>/<false/>, integers <integer>.
// Tab-indented, with the usual XML declaration and doctype, ending in a line feed.
std::string plist_xml(const boost::json::value& value);

}  // namespace velmora
