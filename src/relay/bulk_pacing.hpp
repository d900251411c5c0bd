#pragma once
// Pacing of bulk writes on the relay connection that every phone shares.
//
// A download or a large reply can fill more than the kernel's send buffer: it fills the network's own
// buffer too (a home uplink often holds hundreds of milliseconds), and another phone's small message
// then waits behind all of it, however the writers take turns. A bulk write therefore goes only while
// what is on its way stays near what the path carries in one round trip (its bandwidth-delay product),
// measured by the kernel. Small messages and the runtime's own always go. No I/O here: the connection
// reads the figures and waits; this decides.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/tcp_flight.hpp"

namespace velmora {

class BulkPacer {
 public:
  using Clock = std::chrono::steady_clock;

  // A phone session's message of at least this many bytes is bulk: download pieces, large replies.
  static constexpr std::size_t BULK_BYTES = 16 * 1024;
  // What may be on its way: 1.5 times the bandwidth-delay product, and never less than what the path
  // delivers in FLOOR (a fast path needs no pacing: its queue drains in no time).
  static constexpr std::chrono::milliseconds FLOOR{5};
  // One wait before the figures are read again, at least and at most.
  static constexpr std::chrono::milliseconds SHORTEST{1};
  static constexpr std::chrono::milliseconds LONGEST{50};
  // The rate is the highest, and the round trip the lowest, seen in the last one or two of these
  // windows: a pause of our own lowers the kernel's latest rate sample without the path being slower.
  static constexpr std::chrono::seconds WINDOW{5};

  // How long a bulk write should wait, given the figures read at `now`; zero when it may go. Unknown
  // figures (a connection that has delivered nothing yet) let it go.
  Clock::duration wait(const TcpFlight& flight, Clock::time_point now);

  // The bytes that may be on their way, from what has been seen so far; 0 when nothing is known.
  std::uint64_t allowance() const;

 private:
  void observe(const TcpFlight& flight, Clock::time_point now);

  Clock::time_point window_start_{};
  std::uint64_t rate_ = 0, previous_rate_ = 0;  // bytes per second, highest in this and the last window
  std::uint64_t rtt_us_ = 0, previous_rtt_us_ = 0;  // lowest in this and the last window; 0 none
};

}  // namespace velmora
