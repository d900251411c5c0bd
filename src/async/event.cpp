#include "async/event.hpp"

#include "async/aborted.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

Event::Event(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}

void Event::set() {
  set_ = true;
  ++sets_;
  timer_.cancel();
}

asio::awaitable<void> Event::wait() {
  const std::uint64_t seen = sets_;
  while (!set_ && sets_ == seen) {
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw_aborted();
  }
}

asio::awaitable<void> Event::wait_uncancellable() {
  const std::uint64_t seen = sets_;
  while (!set_ && sets_ == seen)
    co_await timer_.async_wait(
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
}

asio::awaitable<bool> Event::wait_for(std::chrono::steady_clock::duration timeout) {
  if (set_) co_return true;
  asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);
  // A cancellation ends both waits: wait() by failing, the deadline with an error code.
  auto woken = co_await (wait() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) throw_aborted();
  co_return set_ || woken.index() == 0;
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace velmora
