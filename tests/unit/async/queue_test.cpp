#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <optional>
#include <string>
#include <vector>

#include "async/aborted.hpp"
#include "async/queue.hpp"
#include "support/async/run.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;

// Runs what is ready; an io_context that ran out of work is restarted first.
void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Pops until the queue ends, noting each item.
asio::awaitable<void> drain(Queue<std::string>& queue, std::vector<std::string>& got, bool& ended) {
  while (auto item = co_await queue.pop()) got.push_back(std::move(*item));
  ended = true;
}

TEST(Queue, KeepsOrderAndMakesAPusherWaitForRoom) {
  asio::io_context io;
  Queue<std::string> queue(io.get_executor(), 2);
  EXPECT_TRUE(queue.try_push("a"));
  EXPECT_TRUE(queue.try_push("b"));
  EXPECT_FALSE(queue.try_push("c")) << "full";
  std::optional<bool> pushed;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { pushed = co_await queue.push("c"); }, asio::detached);
  settle(io);
  EXPECT_FALSE(pushed) << "waits for room";
  EXPECT_EQ(queue.try_pop(), "a");
  settle(io);
  EXPECT_EQ(pushed, true);
  std::vector<std::string> got;
  bool ended = false;
  asio::co_spawn(io, drain(queue, got, ended), asio::detached);
  settle(io);
  EXPECT_EQ(got, (std::vector<std::string>{"b", "c"}));
  EXPECT_FALSE(ended) << "an open queue does not end by itself";
  queue.close();
  settle(io);
  EXPECT_TRUE(ended);
}

TEST(Queue, WeighsItemsAndLetsAHeavyOneIntoAQueueBelowItsCapacity) {
  asio::io_context io;
  Queue<std::string> queue(io.get_executor(), 10, [](const std::string& s) { return s.size(); });
  EXPECT_TRUE(queue.try_push("123456"));
  EXPECT_TRUE(queue.try_push("1234567")) << "below capacity: it goes in whole";
  EXPECT_TRUE(queue.full());
  EXPECT_FALSE(queue.try_push("1"));
  EXPECT_EQ(queue.try_pop(), "123456");
  EXPECT_TRUE(queue.try_push("1")) << "7 + 1 of 10";
}

TEST(Queue, CloseRefusesPushesAndEndsPopsAfterWhatIsLeft) {
  asio::io_context io;
  Queue<std::string> queue(io.get_executor(), 1);
  EXPECT_TRUE(queue.try_push("left"));
  std::optional<bool> waiting_push;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { waiting_push = co_await queue.push("late"); }, asio::detached);
  settle(io);
  queue.close();
  settle(io);
  EXPECT_EQ(waiting_push, false) << "a push waiting for room is refused";
  EXPECT_FALSE(queue.try_push("after"));
  std::vector<std::string> got;
  bool ended = false;
  asio::co_spawn(io, drain(queue, got, ended), asio::detached);
  settle(io);
  EXPECT_EQ(got, std::vector<std::string>{"left"});
  EXPECT_TRUE(ended);
}

// A cancellation in the same turn as the item that would end the wait: the waiter fails as cancelled
// and the queue keeps what it had (no item lost, none added).
TEST(Queue, ACancelledWaitLeavesTheQueueAsItWas) {
  asio::io_context io;
  Queue<std::string> queue(io.get_executor(), 1);
  testing::Cancellable popper(io, queue.pop());
  settle(io);
  asio::post(io, [&] {
    EXPECT_TRUE(queue.try_push("kept"));
    popper.cancel();
  });
  settle(io);
  ASSERT_TRUE(popper.finished);
  EXPECT_TRUE(aborted(popper.error));
  EXPECT_EQ(queue.size(), 1u);

  testing::Cancellable pusher(io, queue.push("dropped"));
  settle(io);
  asio::post(io, [&] {
    EXPECT_EQ(queue.try_pop(), "kept");
    pusher.cancel();
  });
  settle(io);
  ASSERT_TRUE(pusher.finished);
  EXPECT_TRUE(aborted(pusher.error));
  EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace velmora
