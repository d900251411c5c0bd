#pragma once
// A bound on one operation (Boost 1.81 has no cancel_after, and its `||` waits for a success, so a
// failing operation would wait for the timer).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <concepts>
#include <exception>
#include <type_traits>
#include <utility>

namespace velmora {

// Runs `op` and gives its outcome, or cancels it, waits for its end and throws `timed_out()` (an
// exception_ptr) when `limit` passes first. A cancellation of the caller cancels `op` and passes as
// operation_aborted.
template <typename T, typename TimedOut>
  requires std::invocable<TimedOut&>
boost::asio::awaitable<T> with_timeout(boost::asio::awaitable<T> op, std::chrono::steady_clock::duration limit,
                                       TimedOut timed_out) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(op), asio::deferred),
                                                      timer.async_wait(asio::deferred));
  if constexpr (std::is_void_v<T>) {
    auto [order, op_error, timer_error] =
        co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
      if (op_error) std::rethrow_exception(op_error);
      co_return;
    }
    if (timer_error) throw boost::system::system_error(timer_error);  // cancelled from outside
  } else {
    auto [order, op_error, result, timer_error] =
        co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
      if (op_error) std::rethrow_exception(op_error);
      co_return std::move(result);
    }
    if (timer_error) throw boost::system::system_error(timer_error);
  }
  std::rethrow_exception(timed_out());
}

}  // namespace velmora
