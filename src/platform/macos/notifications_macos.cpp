// A background program without a bundle of its own cannot post user notifications itself: osascript's
// `display notification` posts them for it. The texts go in as arguments, never into the script's
// source, so no quoting can change what runs.
#include <chrono>

#include "platform/commands.hpp"
#include "platform/notifications.hpp"

namespace velmora {

void show_notification(const std::string& title, const std::string& body) {
  const std::string program = "/usr/bin/osascript";
  std::vector<std::string> args = {"-e", "on run argv",
                                   "-e", "display notification (item 2 of argv) with title (item 1 of argv)",
                                   "-e", "end run", title, body};
  auto result = system_commands().run(program, args, std::chrono::seconds(5));
  if (result.status != 0) throw_command_failed(program, args, result.status);
}

}  // namespace velmora
