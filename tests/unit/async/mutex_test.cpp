/*
 * Tests that a coroutine mutex passes from holder to waiter in arrival order and that a cancelled
 * waiter drops out of the queue. The coroutines share one event that keeps the holder inside, and
 * a vector that records who got in. Polling the loop between steps settles the queue before the
 * next check.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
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

}  // namespace
}  // namespace velmora
