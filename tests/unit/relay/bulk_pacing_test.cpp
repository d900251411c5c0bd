// The bulk pacer's decisions from the kernel's figures, stepped by hand: no socket, no timer.
#include <gtest/gtest.h>

#include "relay/bulk_pacing.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = BulkPacer::Clock;

constexpr std::uint64_t TEN_MBIT = 1'250'000;  // bytes per second

TcpFlight flight(std::uint64_t queued, std::uint64_t rate, std::uint64_t rtt_us) { return {queued, rate, rtt_us}; }

TEST(BulkPacer, WaitsOnlyWhileMoreIsOnItsWayThanThePathHolds) {
  struct Case {
    const char* name;
    TcpFlight seen;
    Clock::duration wait;
  };
  // At 10 Mbit/s and 40 ms, the path holds 50 kB: 75 kB may be on its way.
  const Case cases[] = {
      {"nothing delivered yet", flight(500'000, 0, 0), 0ms},
      {"no round trip yet", flight(500'000, TEN_MBIT, 0), 0ms},
      {"under the allowance", flight(70'000, TEN_MBIT, 40'000), 0ms},
      {"at the allowance", flight(75'000, TEN_MBIT, 40'000), 0ms},
      {"25 kB over drains in 20 ms", flight(100'000, TEN_MBIT, 40'000), 20ms},
      {"a few bytes over waits the shortest", flight(75'100, TEN_MBIT, 40'000), BulkPacer::SHORTEST},
      {"a full buffer waits the longest, then looks again", flight(600'000, TEN_MBIT, 40'000), BulkPacer::LONGEST},
      // 1 ms round trip: 1.9 kB would do, but what drains in 5 ms (6.25 kB) may always be on its way.
      {"a short round trip keeps the floor", flight(6'000, TEN_MBIT, 1'000), 0ms},
      {"over the floor", flight(8'750, TEN_MBIT, 1'000), 2ms},
      // A fast path drains in no time: 1 GB/s holds 5 MB within the floor.
      {"a fast path is not paced", flight(4'000'000, 1'000'000'000, 50), 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BulkPacer pacer;
    EXPECT_EQ(pacer.wait(c.seen, Clock::time_point{} + 1h), c.wait);
  }
}

TEST(BulkPacer, KeepsTheHighestRateAndLowestRoundTripOfTheLastWindows) {
  BulkPacer pacer;
  auto t = Clock::time_point{} + 1h;
  EXPECT_EQ(pacer.wait(flight(0, TEN_MBIT, 40'000), t), 0ms);
  EXPECT_EQ(pacer.allowance(), 75'000u);
  // Our own pause lowers the latest rate sample, and a queue raises the round trip: neither is the path.
  EXPECT_EQ(pacer.wait(flight(0, TEN_MBIT / 10, 90'000), t + 1s), 0ms);
  EXPECT_EQ(pacer.allowance(), 75'000u);
  // The next window still remembers the last one.
  EXPECT_EQ(pacer.wait(flight(0, TEN_MBIT / 10, 90'000), t + BulkPacer::WINDOW + 1s), 0ms);
  EXPECT_EQ(pacer.allowance(), 75'000u);
  // Two windows on, only what was seen since counts: 125 kB/s at 90 ms holds 11.25 kB.
  EXPECT_EQ(pacer.wait(flight(0, TEN_MBIT / 10, 90'000), t + 2 * BulkPacer::WINDOW + 2s), 0ms);
  EXPECT_EQ(pacer.allowance(), 16'875u);
  // After a long silence nothing old counts.
  EXPECT_EQ(pacer.wait(flight(0, TEN_MBIT, 40'000), t + 1min), 0ms);
  EXPECT_EQ(pacer.allowance(), 75'000u);
}

}  // namespace
}  // namespace velmora
