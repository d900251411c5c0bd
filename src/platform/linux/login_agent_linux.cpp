/*
 * Ties the systemd user backend to this build's service label and to a systemctl looked up on
 * PATH. The lookup runs each time a backend is made, and that backend then keeps the path it was
 * given. The unit file's path needs only the home folder and the label, so it can be asked for
 * without a backend.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "build_settings.hpp"
#include "platform/login_agent.hpp"

namespace velmora {

namespace {

// systemctl as the user's shell would find it: the first executable one on PATH.
std::string systemctl_program() {
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // `<=` gives an empty last entry its turn: "/a:" yields "/a", then start is 3, equal to the
  // size, and the empty word is skipped; start becomes 4 and the loop ends.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;  // only absolute folders: never the working folder
    std::string candidate = dir + "/systemctl";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return "/usr/bin/systemctl";
}

}  // namespace

std::unique_ptr<AgentBackend> system_agent(const std::filesystem::path& home, Commands& commands) {
  return systemd_user_agent(home, build::SERVICE_LABEL, commands, systemctl_program());
}

// Must stay the same path that SystemdUserAgent builds for its own file.
std::filesystem::path system_agent_file(const std::filesystem::path& home) {
  return home / ".config" / "systemd" / "user" / (std::string(build::SERVICE_LABEL) + ".service");
}

}  // namespace velmora
