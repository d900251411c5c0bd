#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "relay/relay_connection.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;

// Runs what is ready; an io_context that ran out of work stops and must be restarted first.
void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Writers queue on a held lock; the order in which they get their turn is recorded.
TEST(WriteTurns, ControlFirstThenOneMessagePerSessionInTurn) {
  asio::io_context io;
  WriteTurns turns;
  std::vector<std::string> order;
  auto writer = [&](WriteTurns::Lane lane, std::string name) -> asio::awaitable<void> {
    co_await turns.lock(lane);
    WriteTurns::Held held(turns);
    order.push_back(std::move(name));
  };
  bool first = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await turns.lock(1); first = true; }, asio::detached);
  settle(io);
  ASSERT_TRUE(first);
  // Session 1 has queued three messages (a bulk transfer), the others one each, control last.
  for (const char* name : {"a1", "a2", "a3"}) asio::co_spawn(io, writer(1, name), asio::detached);
  asio::co_spawn(io, writer(2, "b1"), asio::detached);
  asio::co_spawn(io, writer(3, "c1"), asio::detached);
  asio::co_spawn(io, writer(WriteTurns::CONTROL, "control"), asio::detached);
  settle(io);
  EXPECT_TRUE(order.empty());
  turns.unlock();  // the first holder (session 1) is done
  settle(io);
  EXPECT_EQ(order, (std::vector<std::string>{"control", "b1", "c1", "a1", "a2", "a3"}));
}

TEST(WriteTurns, ACancelledWaitGivesUpItsTurn) {
  asio::io_context io;
  WriteTurns turns;
  std::vector<std::string> order;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await turns.lock(1); }, asio::detached);
  settle(io);
  asio::cancellation_signal cancel;
  std::exception_ptr cancelled;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await turns.lock(2);
    WriteTurns::Held held(turns);
    order.push_back("b");
  }, asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { cancelled = e; }));
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await turns.lock(3);
    WriteTurns::Held held(turns);
    order.push_back("c");
  }, asio::detached);
  settle(io);
  cancel.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_TRUE(cancelled);
  turns.unlock();
  settle(io);
  EXPECT_EQ(order, (std::vector<std::string>{"c"}));
}

}  // namespace
}  // namespace velmora
