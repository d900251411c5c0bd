#pragma once
// One row of the process table, for walking a process's ancestors.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct ProcessRow {
  long parent_pid = 0;
  std::string command;  // the full command path, which may hold blanks
};

// Asks for one process's row; nullopt when the process is gone or the query failed.
using ProcessRowQuery = std::function<std::optional<ProcessRow>(pid_t)>;

// The output of `ps -o ppid= -o comm=` for one process: trimmed, split at the first run of white space
// into the parent id and the command path. Nullopt unless there are exactly these two fields and the
// first is a decimal integer.
std::optional<ProcessRow> parse_process_row(std::string_view text);

// The system's answer, from system_processes(): the parent and the executable's path, asked of the
// kernel without starting a program.
std::optional<ProcessRow> system_process_row(pid_t pid);

// `/bin/ps -p <pid> -o ppid= -o comm=` read by parse_process_row: what ps says of the same row, against
// which the kernel's answers are checked (on Linux comm is the program's name, not its path).
std::optional<ProcessRow> ps_process_row(pid_t pid);

}  // namespace velmora
