/*
 * Bounds the wait for an answer: Event's timed wait gives false for time-out and cancellation
 * alike, so the coroutine's cancellation state tells them apart, once no answer is found.
 */
#include "async/waiter.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace velmora {

namespace asio = boost::asio;

asio::awaitable<bool> Waiter::wait_for(std::chrono::steady_clock::duration bound) {
  if (!done()) {
    co_await answered_.wait_for(bound);
    if (!done()) {
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
      co_return false;
    }
  }
  if (failure_) std::rethrow_exception(failure_);
  co_return true;
}

}  // namespace velmora
