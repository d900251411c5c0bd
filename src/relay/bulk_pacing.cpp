#include "relay/bulk_pacing.hpp"

#include <algorithm>

namespace velmora {

namespace {
std::uint64_t lowest_known(std::uint64_t a, std::uint64_t b) {
  if (a == 0) return b;
  if (b == 0) return a;
  return std::min(a, b);
}
}  // namespace

void BulkPacer::observe(const TcpFlight& flight, Clock::time_point now) {
  if (now - window_start_ >= WINDOW) {
    // A window that ended long ago says nothing about the path now.
    bool adjacent = now - window_start_ < 2 * WINDOW;
    previous_rate_ = adjacent ? rate_ : 0;
    previous_rtt_us_ = adjacent ? rtt_us_ : 0;
    rate_ = 0;
    rtt_us_ = 0;
    window_start_ = now;
  }
  rate_ = std::max(rate_, flight.delivery_rate);
  rtt_us_ = lowest_known(rtt_us_, flight.rtt_us);
}

std::uint64_t BulkPacer::allowance() const {
  const std::uint64_t rate = std::max(rate_, previous_rate_);
  const std::uint64_t rtt_us = lowest_known(rtt_us_, previous_rtt_us_);
  if (rate == 0 || rtt_us == 0) return 0;
  // Bytes per second times microseconds: no overflow below 18 TB/s at a round trip of one second.
  const std::uint64_t bdp = rate * rtt_us / 1'000'000;
  const auto floor_us = static_cast<std::uint64_t>(std::chrono::microseconds(FLOOR).count());
  return std::max(bdp + bdp / 2, rate * floor_us / 1'000'000);
}

BulkPacer::Clock::duration BulkPacer::wait(const TcpFlight& flight, Clock::time_point now) {
  observe(flight, now);
  const std::uint64_t allowed = allowance();
  if (allowed == 0 || flight.queued <= allowed) return Clock::duration::zero();
  // Until the excess has drained at the rate seen, within bounds, then the figures are read again.
  const std::uint64_t rate = std::max(rate_, previous_rate_);
  const auto drain = std::chrono::microseconds((flight.queued - allowed) * 1'000'000 / rate);
  return std::clamp<Clock::duration>(drain, SHORTEST, LONGEST);
}

}  // namespace velmora
