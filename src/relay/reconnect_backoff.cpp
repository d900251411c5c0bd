/*
 * Yields the pause before each reconnect attempt: zero once after a reset, then steady, then
 * random below a doubling cap.
 */
#include "relay/reconnect_backoff.hpp"

#include <algorithm>
#include <memory>
#include <random>

namespace velmora {

ReconnectBackoff::ReconnectBackoff(Duration steady, Duration ceiling, Random random)
    : steady_(steady), ceiling_(std::max(steady, ceiling)), random_(std::move(random)) {}

ReconnectBackoff::Duration ReconnectBackoff::next() {
  if (immediate_) {
    immediate_ = false;
    return Duration::zero();
  }
  ++failures_;
  if (failures_ <= STEADY_ATTEMPTS) return steady_;
  // Doubling from the steady pause; the shift stops growing long before it could overflow.
  int doublings = std::min(failures_ - STEADY_ATTEMPTS, 20);
  // With a steady pause of 2 s, the fifth attempt has two doublings, so the cap is 8 s unless the
  // ceiling is lower.
  Duration cap = std::min(ceiling_, steady_ * (std::int64_t{1} << doublings));
  double r = std::clamp(random_(), 0.0, 1.0);
  return std::chrono::duration_cast<Duration>(cap * r);
}

ReconnectBackoff::Random system_jitter() {
  // Shared, so copies of the returned function advance one engine instead of repeating its
  // sequence.
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

}  // namespace velmora
