#pragma once
// The owner at a terminal: Ctrl-C noticed as an answer rather than the end of the process, and a
// yes/no question.
#include <optional>
#include <string>

namespace velmora {

// While it lives, SIGINT is caught (its previous disposition comes back at the end) and only noted.
class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // Waits `ms` milliseconds; true as soon as Ctrl-C was pressed (now or before).
  bool wait_ms(int ms);
  bool interrupted();
  // The descriptor that becomes readable on Ctrl-C.
  int descriptor() const;
};

// Prints `question` and reads one line from standard input: true for "y" or "yes" (any case), false
// for anything else or the end of the input; nullopt when Ctrl-C came first.
std::optional<bool> ask_yes_no(const std::string& question, InterruptWatch& interrupt);

}  // namespace velmora
