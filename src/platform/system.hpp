#pragma once
// Small facts about the machine and the user that the logic asks for.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/commands.hpp"

namespace velmora {

// $HOME when set and non-empty, else the password database entry of the current user.
std::filesystem::path user_home();

// Absolute path of the running executable.
std::filesystem::path own_executable();

// The folder of the data files shipped with the program (web/index.html, release_relay.json): beside
// the executable, then ../share/velmora (an installed program's layout), then the app bundle's
// Contents/Resources; the first that holds web/index.html. Falls back to the executable's folder.
std::filesystem::path resource_folder(const std::filesystem::path& executable);
// The resource folder of the running executable.
std::filesystem::path resource_folder();

// The null signal: true when the process exists and may be signalled (a permission refusal is false).
bool process_alive(pid_t pid);

// Time since boot including sleep (CLOCK_BOOTTIME, mach_continuous_time). The steady clock stops
// while the machine sleeps; the gap between the two grows by the time slept.
std::chrono::nanoseconds boot_clock();

// Process queries used to check the desktop's owner marker.
class ProcessQueries {
 public:
  virtual ~ProcessQueries() = default;
  // Parent process id; nullopt when the query fails.
  virtual std::optional<long> parent_pid(pid_t pid) = 0;
  // Full command path of the process; nullopt when the query fails.
  virtual std::optional<std::string> command_path(pid_t pid) = 0;
};

// Asked of the kernel, no child process: sysctl and proc_pidpath on macOS, /proc on Linux. The answers
// are those of `ps -o ppid=` and of `ps -o comm=` on macOS (`ps -o exe=` on Linux, whose comm is only
// the program's name).
ProcessQueries& system_processes();

// Opens a URL in the owner's browser. Whatever it is given is visible to every local user in the
// opener's and the browser's argument lists: never a secret (see host/console_link.hpp).
class Browser {
 public:
  virtual ~Browser() = default;
  // True once the system was asked to open it; false when there is no way to here, so the caller
  // shows the owner what to open instead. Failures of the opener itself may also throw.
  virtual bool open(const std::string& url) = 0;
};

// macOS: /usr/bin/open. Elsewhere: xdg-open when present and it succeeds, otherwise false.
Browser& system_browser();

}  // namespace velmora
