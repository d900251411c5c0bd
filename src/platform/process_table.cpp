#include "platform/process_table.hpp"

#include <charconv>

#include "platform/commands.hpp"
#include "platform/system.hpp"

namespace velmora {

namespace {
constexpr std::string_view BLANKS = " \t\r\n";
}

std::optional<ProcessRow> parse_process_row(std::string_view text) {
  auto begin = text.find_first_not_of(BLANKS);
  if (begin == std::string_view::npos) return std::nullopt;
  // Trimmed first, so a blank found afterwards has a second field behind it. For example, " 501
  // /opt/My App\n" gives 501 and "/opt/My App".
  text = text.substr(begin, text.find_last_not_of(BLANKS) - begin + 1);
  auto gap = text.find_first_of(BLANKS);
  if (gap == std::string_view::npos) return std::nullopt;
  std::string_view first = text.substr(0, gap);
  long parent = 0;
  auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), parent);
  // Parsing must use up the whole field, which rejects "12a".
  if (ec != std::errc() || end != first.data() + first.size()) return std::nullopt;
  return ProcessRow{parent, std::string(text.substr(text.find_first_not_of(BLANKS, gap)))};
}

std::optional<ProcessRow> ps_process_row(pid_t pid) {
  try {
    auto r = system_commands().run("/bin/ps", {"-p", std::to_string(pid), "-o", "ppid=", "-o", "comm="},
                                   std::chrono::seconds(5));
    if (r.status != 0) return std::nullopt;
    return parse_process_row(r.out);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<ProcessRow> system_process_row(pid_t pid) {
  auto& processes = system_processes();
  auto parent = processes.parent_pid(pid);
  if (!parent) return std::nullopt;
  auto command = processes.command_path(pid);
  if (!command || command->empty()) return std::nullopt;
  return ProcessRow{*parent, std::move(*command)};
}

}  // namespace velmora
