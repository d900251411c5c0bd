#include "platform/process_table.hpp"
#include "platform/system.hpp"

namespace velmora {

std::optional<ProcessRow> system_process_row(pid_t pid) {
  auto& processes = system_processes();  // ps for the parent, /proc/<pid>/exe for the full path
  auto parent = processes.parent_pid(pid);
  if (!parent) return std::nullopt;
  auto command = processes.command_path(pid);
  if (!command || command->empty()) return std::nullopt;
  return ProcessRow{*parent, std::move(*command)};
}

}  // namespace velmora
