#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <string>

#include "async/aborted.hpp"
#include "async/timeout.hpp"
#include "support/async/run.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::exception_ptr timed_out() { return std::make_exception_ptr(std::runtime_error("timed out")); }

// Waits `d`, then gives `value` or fails; notes a cancellation.
asio::awaitable<int> after(std::chrono::steady_clock::duration d, int value, bool fail, bool* cancelled) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  try {
    co_await t.async_wait(asio::use_awaitable);
  } catch (...) {
    if (cancelled) *cancelled = aborted(std::current_exception());
    throw;
  }
  if (fail) throw std::logic_error("failed");
  co_return value;
}

TEST(WithTimeout, GivesTheOutcomeOrTheTimeOutAndCancelsWhatRanOut) {
  asio::io_context io;
  EXPECT_EQ(testing::run_until_done(io, with_timeout(after(1ms, 7, false, nullptr), 1h, timed_out)), 7);
  // A failure passes at once, not when the bound runs out (the run would take an hour).
  EXPECT_THROW(testing::run_until_done(io, with_timeout(after(1ms, 0, true, nullptr), 1h, timed_out)), std::logic_error);
  bool cancelled = false;
  try {
    testing::run_until_done(io, with_timeout(after(1h, 0, false, &cancelled), 5ms, timed_out));
    ADD_FAILURE() << "no time-out";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "timed out");
  }
  EXPECT_TRUE(cancelled) << "the operation is cancelled and awaited before the time-out is thrown";
}

TEST(WithTimeout, ACancelledCallerFailsAsACancellation) {
  asio::io_context io;
  bool cancelled = false;
  testing::Cancellable caller(io, with_timeout(after(1h, 0, false, &cancelled), 1h, timed_out));
  io.poll();
  caller.cancel();
  io.restart();
  io.poll();
  ASSERT_TRUE(caller.finished);
  EXPECT_TRUE(aborted(caller.error));
  EXPECT_TRUE(cancelled);
}

}  // namespace
}  // namespace velmora
