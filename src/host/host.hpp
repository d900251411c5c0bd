#pragma once
// The program's entry and the life of the host service.
#include <optional>
#include <string>

namespace velmora {

// The command-line dispatch; returns the exit status (0 normal, 1 failure, 2 usage error).
int main(int argc, char** argv);

struct RunOptions {
  std::optional<std::string> expected_thread;  // --thread-id
  bool open_browser = true;                     // false with --no-browser
  bool managed = false;                         // --managed
};

// The long-lived service; returns the exit status once it has ended.
int run(const RunOptions& options);

// The `open` command: make sure a service of this version runs, then open a fresh bootstrap link.
void open_management();

}  // namespace velmora
