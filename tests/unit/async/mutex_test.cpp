#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <string>
#include <vector>

#include "async/aborted.hpp"
#include "async/event.hpp"
#include "async/mutex.hpp"
#include "support/async/run.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;

// Takes the mutex, notes its name, and holds the mutex until `release` is set.
asio::awaitable<void> hold(AsyncMutex& mutex, std::vector<std::string>& order, std::string name, Event& release) {
  co_await mutex.lock();
  // Built only after lock() has succeeded: a cancelled lock() throws first, so a waiter that never
  // got the mutex has no guard that would unlock it.
  AsyncMutex::Held held(mutex);
  order.push_back(name);
  co_await release.wait();
}

TEST(AsyncMutex, HandsOverToWaitersInTheOrderTheyCame) {
  asio::io_context io;
  AsyncMutex mutex;
  Event release(io.get_executor());
  std::vector<std::string> order;
  for (const char* name : {"a", "b", "c", "d"})
    asio::co_spawn(io, hold(mutex, order, name, release), asio::detached);
  io.poll();
  EXPECT_EQ(order, std::vector<std::string>{"a"});
  EXPECT_TRUE(mutex.locked());
  // Handed over, not released: a newcomer that arrives as the holder leaves still queues behind.
  release.set();
  asio::co_spawn(io, hold(mutex, order, "late", release), asio::detached);
  io.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d", "late"}));
  EXPECT_FALSE(mutex.locked());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueWithoutTheMutex) {
  asio::io_context io;
  AsyncMutex mutex;
  Event release(io.get_executor());
  std::vector<std::string> order;
  asio::co_spawn(io, hold(mutex, order, "holder", release), asio::detached);
  // Queued between the holder and "next", so its removal must leave the waiter behind it
  // reachable.
  testing::Cancellable cancelled(io, hold(mutex, order, "cancelled", release));
  asio::co_spawn(io, hold(mutex, order, "next", release), asio::detached);
  io.poll();
  cancelled.cancel();
  io.poll();
  ASSERT_TRUE(cancelled.finished);
  EXPECT_TRUE(aborted(cancelled.error));
  // "next" is absent too: the cancelled waiter's departure must not let anybody in while the
  // holder remains.
  EXPECT_EQ(order, std::vector<std::string>{"holder"});
  release.set();
  io.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"holder", "next"}));
  EXPECT_FALSE(mutex.locked());
}

// The hand-over and the waiter's cancellation in the same turn, in either order: the cancelled waiter
// must not come out holding the mutex (its next co_await would fail with the mutex held and whatever it
// set up lost); the mutex goes on to the next waiter.
TEST(AsyncMutex, WaiterCancelledInTheTurnOfItsHandOverPassesTheMutexOn) {
  for (bool cancel_first : {false, true}) {
    SCOPED_TRACE(cancel_first ? "cancelled, then handed over" : "handed over, then cancelled");
    asio::io_context io;
    AsyncMutex mutex;
    Event release(io.get_executor());
    std::vector<std::string> order;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await mutex.lock(); }, asio::detached);
    io.poll();
    ASSERT_TRUE(mutex.locked());
    testing::Cancellable cancelled(io, hold(mutex, order, "cancelled", release));
    asio::co_spawn(io, hold(mutex, order, "next", release), asio::detached);
    io.poll();
    // One handler on the loop does both, as a phone's "close" handled while a write ends would.
    asio::post(io, [&] {
      if (cancel_first) cancelled.cancel();
      mutex.unlock();
      if (!cancel_first) cancelled.cancel();
    });
    io.restart();
    io.poll();
    ASSERT_TRUE(cancelled.finished);
    EXPECT_TRUE(aborted(cancelled.error));
    EXPECT_EQ(order, std::vector<std::string>{"next"});
    EXPECT_TRUE(mutex.locked());
    release.set();
    io.restart();
    io.poll();
    EXPECT_FALSE(mutex.locked());
  }
}

}  // namespace
}  // namespace velmora
