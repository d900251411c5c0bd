#pragma once
// Notices that the machine slept. The steady clock stops during sleep and the boot clock does not, so
// the gap between the two grows by the time slept; timers measured on the steady clock (the relay's
// idle bound) start over after a wake as if nothing had happened. No I/O: the caller reads both clocks.
#include <chrono>
#include <optional>

namespace velmora {

class WakeDetector {
 public:
  using Duration = std::chrono::nanoseconds;
  // More than this between two steps means a sleep, not a slow tick.
  static constexpr Duration JUMP = std::chrono::seconds(5);

  // One step: the steady and boot clocks read now. True when the boot clock ran more than JUMP
  // ahead of the steady clock since the previous step (never at the first).
  bool woke(Duration steady, Duration boot) {
    Duration gap = boot - steady;
    bool jumped = last_gap_ && gap - *last_gap_ > JUMP;
    last_gap_ = gap;
    return jumped;
  }

 private:
  std::optional<Duration> last_gap_;
};

}  // namespace velmora
