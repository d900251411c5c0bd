/*
 * Turns bursts of network messages into single events: waits for a first relevant message, then
 * drains the socket until it falls silent or a deadline passes.
 */
#include "platform/network_changes.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace velmora {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

NetworkChanges::NetworkChanges(const asio::any_io_executor& ex) : socket_(ex, open_network_watch()) {}

asio::awaitable<void> NetworkChanges::readable() {
  co_await socket_.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
}

asio::awaitable<void> NetworkChanges::next() {
  for (;;) {
    co_await readable();
    if (drain_network_watch(socket_.native_handle())) break;
  }
  auto last = std::chrono::steady_clock::now() + LONGEST;
  asio::steady_timer quiet(co_await asio::this_coro::executor);
  for (;;) {
    // Each message restarts the quiet wait, but not past the deadline: one arriving at 1800 ms
    // waits until 2000 ms, not 2300.
    auto until = std::min(std::chrono::steady_clock::now() + std::chrono::steady_clock::duration(QUIET), last);
    quiet.expires_at(until);
    auto outcome = co_await (readable() || quiet.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) co_return;  // quiet for long enough
    // The result is ignored, so a message of another kind prolongs the wait too.
    drain_network_watch(socket_.native_handle());
    if (std::chrono::steady_clock::now() >= last) co_return;
  }
}

}  // namespace velmora
