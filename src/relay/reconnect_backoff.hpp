#pragma once
// When the runtime tries the relay again after a lost or refused connection. No I/O: the runtime asks
// for the next pause and reports what happened; tests step it with their own random source.
//
// The first pauses are a steady few seconds, so a host whose relay blinked is back at once. After that
// the pause grows exponentially with full jitter (uniform between zero and the current ceiling): when
// a relay restarts, thousands of hosts that lost it in the same second spread their attempts instead
// of returning together, again and again. A network change or a wake makes the next attempt immediate.
#include <chrono>
#include <functional>

namespace velmora {

class ReconnectBackoff {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using Random = std::function<double()>;  // uniform in [0, 1)

  static constexpr int STEADY_ATTEMPTS = 3;  // attempts after the steady pause before backing off

  // `steady`: the first pauses (and the base of the growth); `ceiling`: the largest pause.
  ReconnectBackoff(Duration steady, Duration ceiling, Random random);

  // The pause before the next attempt, counting that attempt.
  Duration next();
  // A connection opened: the next loss starts again with the steady pauses.
  void connected() { failures_ = 0; }
  // The network changed or the machine woke: the next attempt goes at once, then the steady pauses.
  void reset() {
    failures_ = 0;
    immediate_ = true;
  }
  bool immediate() const { return immediate_; }

 private:
  Duration steady_;
  Duration ceiling_;
  Random random_;
  int failures_ = 0;  // attempts since the last connection or reset
  bool immediate_ = false;
};

// A random source for the jitter, seeded from the system.
ReconnectBackoff::Random system_jitter();

}  // namespace velmora
