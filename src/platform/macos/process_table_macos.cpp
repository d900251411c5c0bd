/*
 * Answers a query for one process by handing the pid to ps_process_row.
 */
#include "platform/process_table.hpp"

namespace velmora {

std::optional<ProcessRow> system_process_row(pid_t pid) { return ps_process_row(pid); }

}  // namespace velmora
