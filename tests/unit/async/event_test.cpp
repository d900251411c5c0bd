#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <optional>

#include "async/aborted.hpp"
#include "async/event.hpp"
#include "support/async/run.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Event, WakesEveryWaiterAndStaysSetUntilReset) {
  asio::io_context io;
  Event event(io.get_executor());
  int woken = 0;
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await event.wait(); ++woken; }, asio::detached);
  io.poll();
  EXPECT_EQ(woken, 0);
  event.set();
  io.poll();
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(testing::run_until_done(io, [&]() -> asio::awaitable<bool> {
    co_await event.wait();
    co_return true;
  }())) << "a set event lets a waiter through at once";
  io.restart();
  event.reset();
  EXPECT_FALSE(event.is_set());
  bool later = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await event.wait(); later = true; }, asio::detached);
  io.poll();
  EXPECT_FALSE(later);
  event.set();
  io.poll();
  EXPECT_TRUE(later);
}

TEST(Event, ASetIsSeenEvenWhenResetBeforeTheWaiterRuns) {
  asio::io_context io;
  Event event(io.get_executor());
  std::optional<bool> woken;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await event.wait(); woken = true; }, asio::detached);
  io.poll();
  event.set();
  event.reset();
  io.poll();
  ASSERT_TRUE(woken);
  EXPECT_TRUE(*woken);
}

TEST(Event, CancellationEndsOnlyTheCancelledWaiter) {
  asio::io_context io;
  Event event(io.get_executor());
  bool other = false;
  testing::Cancellable cancelled(io, event.wait());
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await event.wait(); other = true; }, asio::detached);
  io.poll();
  cancelled.cancel();
  io.poll();
  ASSERT_TRUE(cancelled.finished);
  EXPECT_TRUE(aborted(cancelled.error));
  EXPECT_FALSE(other);
  event.set();
  io.poll();
  EXPECT_TRUE(other);
}

// A set() and the waiter's cancellation in the same turn: the cancellation wins, as it does for every
// wait of src/async, and the event stays set for the others.
TEST(Event, CancellationInTheTurnOfTheSetFailsTheWait) {
  asio::io_context io;
  Event event(io.get_executor());
  testing::Cancellable cancelled(io, event.wait());
  io.poll();
  asio::post(io, [&] {
    event.set();
    cancelled.cancel();
  });
  io.poll();
  ASSERT_TRUE(cancelled.finished);
  EXPECT_TRUE(aborted(cancelled.error));
  EXPECT_TRUE(event.is_set());
}

TEST(Event, ACancelledWaitForFailsAsACancellation) {
  asio::io_context io;
  Event event(io.get_executor());
  testing::Cancellable cancelled(io, event.wait_for(1h));
  io.poll();
  cancelled.cancel();
  io.restart();
  io.poll();
  ASSERT_TRUE(cancelled.finished);
  EXPECT_TRUE(aborted(cancelled.error));
}

TEST(Event, WaitForGivesWhetherTheEventCameInTime) {
  asio::io_context io;
  Event event(io.get_executor());
  EXPECT_FALSE(testing::run_until_done(io, event.wait_for(1ms)));
  asio::post(io, [&] { event.set(); });
  // With an hour's limit, a prompt true can only come from the event.
  EXPECT_TRUE(testing::run_until_done(io, event.wait_for(1h)));
  EXPECT_TRUE(testing::run_until_done(io, event.wait_for(0ms))) << "already set";
}

TEST(Event, UncancellableWaitOutlastsACancellation) {
  asio::io_context io;
  Event event(io.get_executor());
  asio::cancellation_signal cancel;
  bool done = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> {
        co_await event.wait_uncancellable();
        done = true;
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  // The flag is raised only after the wait returns, so false shows the cancellation did not end
  // it.
  EXPECT_FALSE(done);
  event.set();
  io.poll();
  EXPECT_TRUE(done);
}

TEST(SleepFor, EndsAfterItsTimeOrFailsWhenCancelled) {
  asio::io_context io;
  EXPECT_TRUE(testing::run_until_done(io, []() -> asio::awaitable<bool> {
    co_await sleep_for(1ms);
    co_return true;
  }()));
  testing::Cancellable sleep(io, sleep_for(1h));
  io.restart();
  // Lets the sleep start, so that the cancellation meets a pending wait.
  io.poll();
  sleep.cancel();
  io.poll();
  ASSERT_TRUE(sleep.finished);
  // A cancelled sleep reports an error, where a cancelled Event wait gives false.
  EXPECT_TRUE(aborted(sleep.error));
}

}  // namespace
}  // namespace velmora
