#pragma once
// Starting a program: fork and exec, with the child set up between the two.
#include <sys/types.h>

#include <string>
#include <vector>

namespace velmora {

struct ProgramStart {
  int out = -1;  // the child's standard output; -1: the null device
  int err = -1;  // its standard error; -1: the same as standard output
  bool new_session = false;  // leads a session of its own (it outlives us)
};

// Starts `path` with `argv` (argv[0] first) and this process's environment. The child reads the null
// device, writes where `how` says, inherits no other descriptor of ours (even one another thread has
// just opened without close-on-exec), has SIGPIPE at its default and no signal blocked, and gets back
// the soft descriptor limit this process started with (raise_descriptor_limit raises ours alone).
// Returns 0 and sets `pid`, or an errno value (the exec's own failure included).
int start_program(const std::string& path, const std::vector<std::string>& argv, const ProgramStart& how,
                  pid_t& pid) noexcept;

}  // namespace velmora
