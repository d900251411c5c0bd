#pragma once
// Running system programs. The logic calls programs through this interface so tests can script them.
#include <chrono>
#include <string>
#include <vector>

namespace velmora {

struct CommandResult {
  int status = 0;  // exit status; 128 + signal number when killed by a signal
  std::string out;
  std::string err;
};

class Commands {
 public:
  virtual ~Commands() = default;
  // Runs `program` (an absolute path) with `args`, standard input from the null device, both outputs
  // captured. A program that outlives `timeout` is killed and the call throws Failure(FailureKind::timeout).
  // A program that cannot be started throws Failure(FailureKind::command).
  virtual CommandResult run(const std::string& program, const std::vector<std::string>& args,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30)) = 0;
};

// The real thing.
Commands& system_commands();

// "Command failed: <program> <args...> (exit status N)" as a Failure(FailureKind::command).
[[noreturn]] void throw_command_failed(const std::string& program, const std::vector<std::string>& args, int status);

}  // namespace velmora
