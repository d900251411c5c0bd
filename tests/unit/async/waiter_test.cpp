/*
 * Tests a one-shot wait that ends with an answer, a failure, a time limit or cancellation of the
 * caller. Answers and failures come either before the wait or from a handler posted to the loop,
 * and the first one counts. The scoped blocks use a new waiter each, since a settled one keeps its
 * outcome.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <stdexcept>

#include "async/aborted.hpp"
#include "async/waiter.hpp"
#include "support/async/run.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Waiter, GivesTheAnswerItsFailureOrTheBound) {
  asio::io_context io;
  {
    Waiter waiter(io.get_executor());
    asio::post(io, [&] { waiter.answer(); });
    EXPECT_TRUE(testing::run_until_done(io, waiter.wait_for(1h)));
  }
  {
    Waiter waiter(io.get_executor());
    waiter.answer();  // before the wait: kept
    waiter.fail(std::make_exception_ptr(std::runtime_error("late")));  // after the answer: nothing
    // A zero limit still gives true, because the stored answer takes precedence over the expired
    // time.
    EXPECT_TRUE(testing::run_until_done(io, waiter.wait_for(0ms)));
  }
  {
    Waiter waiter(io.get_executor());
    asio::post(io, [&] { waiter.fail(std::make_exception_ptr(std::runtime_error("gone"))); });
    EXPECT_THROW(testing::run_until_done(io, waiter.wait_for(1h)), std::runtime_error);
  }
  {
    Waiter waiter(io.get_executor());
    EXPECT_FALSE(testing::run_until_done(io, waiter.wait_for(1ms)));
    // Running out of time ends only that wait; the waiter itself stays unsettled.
    EXPECT_FALSE(waiter.done());
  }
}

TEST(Waiter, CancelledCallerStopsWaiting) {
  asio::io_context io;
  Waiter waiter(io.get_executor());
  testing::Cancellable caller(io, waiter.wait_for(1h));
  io.poll();
  caller.cancel();
  io.poll();
  ASSERT_TRUE(caller.finished);
  EXPECT_TRUE(aborted(caller.error));
}

}  // namespace
}  // namespace velmora
