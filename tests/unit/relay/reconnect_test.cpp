/*
 * Checks how long the host pauses before it reconnects and how it notices that the machine has
 * slept. ReconnectBackoff keeps state: next() moves it on, connected() returns it to the steady
 * pauses and reset() arms one immediate attempt, so the order of calls on an object matters.
 * WakeDetector compares successive readings of two clocks. Random draws and clock readings are
 * passed in, so nothing here really waits.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "relay/reconnect_backoff.hpp"
#include "relay/wake_detector.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// The cast cuts off fractions: 0.999999 of 6 s is 5999.994 ms and reads as 5999 ms.
Ms ms(ReconnectBackoff::Duration d) { return std::chrono::duration_cast<Ms>(d); }

// The random source hands out `value` and counts its calls.
struct FixedRandom {
  double value;
  // The functor is handed over by value, so its count lives outside it and must outlive the
  // backoff.
  int* calls;
  double operator()() const {
    ++*calls;
    return value;
  }
};

TEST(ReconnectBackoff, ThreeSteadyPausesThenFullJitterUpToTheCeiling) {
  struct Case {
    double random;
    std::vector<Ms> pauses;  // the first pauses after a loss
  };
  const Case cases[] = {
      // The top of each range: doubling from 3 s, held at 60 s.
      {0.999999, {3000ms, 3000ms, 3000ms, 5999ms, 11999ms, 23999ms, 47999ms, 59999ms, 59999ms}},
      // The bottom: full jitter reaches zero.
      {0.0, {3000ms, 3000ms, 3000ms, 0ms, 0ms, 0ms, 0ms, 0ms}},
      {0.5, {3000ms, 3000ms, 3000ms, 3000ms, 6000ms, 12000ms, 24000ms, 30000ms, 30000ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.random);
    int calls = 0;
    ReconnectBackoff backoff(3s, 60s, FixedRandom{c.random, &calls});
    for (std::size_t i = 0; i < c.pauses.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(ms(backoff.next()), c.pauses[i]);
    }
    // Nine pauses draw six times, eight draw five.
    EXPECT_EQ(calls, static_cast<int>(c.pauses.size()) - ReconnectBackoff::STEADY_ATTEMPTS)
        << "the steady pauses draw nothing";
  }
}

TEST(ReconnectBackoff, ConnectingStartsOverAndAChangeGoesAtOnce) {
  int calls = 0;
  ReconnectBackoff backoff(3s, 60s, FixedRandom{0.999999, &calls});
  // Ten calls are enough to reach the ceiling, so a following 3 s pause proves a restart.
  for (int i = 0; i < 10; ++i) backoff.next();
  backoff.connected();
  EXPECT_EQ(ms(backoff.next()), 3000ms);

  for (int i = 0; i < 10; ++i) backoff.next();
  backoff.reset();
  EXPECT_TRUE(backoff.immediate());
  EXPECT_EQ(ms(backoff.next()), 0ms);
  EXPECT_FALSE(backoff.immediate());
  // After the immediate attempt, the steady pauses again.
  EXPECT_EQ(ms(backoff.next()), 3000ms);
  EXPECT_EQ(ms(backoff.next()), 3000ms);
  EXPECT_EQ(ms(backoff.next()), 3000ms);
  EXPECT_EQ(ms(backoff.next()), 5999ms);
}

TEST(ReconnectBackoff, RandomOutsideItsRangeIsHeldToTheCeiling) {
  int calls = 0;
  ReconnectBackoff backoff(3s, 60s, FixedRandom{7.0, &calls});
  // Compared without ms(), whose rounding could hide a small excess.
  for (int i = 0; i < 40; ++i) EXPECT_LE(backoff.next(), ReconnectBackoff::Duration(60s));
  ReconnectBackoff negative(3s, 60s, FixedRandom{-1.0, &calls});
  for (int i = 0; i < 40; ++i) EXPECT_GE(negative.next(), ReconnectBackoff::Duration::zero());
}

TEST(WakeDetector, OnlyAJumpOfTheBootClockPastTheSteadyClockIsAWake) {
  struct Step {
    std::chrono::seconds steady, boot;
    bool woke;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"first step never", {{100s, 5000s, false}}},
      {"awake ticks, however late",
       {{100s, 5000s, false}, {105s, 5005s, false}, {160s, 5060s, false}, {161s, 5061s, false}}},
      {"slept an hour", {{100s, 5000s, false}, {105s, 8605s, true}, {110s, 8610s, false}}},
      {"a few seconds of drift is no wake", {{100s, 5000s, false}, {105s, 5009s, false}}},
      {"just past the jump", {{100s, 5000s, false}, {105s, 5011s, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new detector for each case, because its first reading is only the baseline. From 100/5000
    // to 105/5011 the boot clock gains 6 s on the steady one, which counts as a wake; at 5009 the
    // gain is 4 s and does not.
    WakeDetector wake;
    for (const auto& step : c.steps) EXPECT_EQ(wake.woke(step.steady, step.boot), step.woke);
  }
}

}  // namespace
}  // namespace velmora
