#include "async/waiter.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace velmora {

namespace asio = boost::asio;

asio::awaitable<bool> Waiter::wait_for(std::chrono::steady_clock::duration bound) {
  if (!done()) {
    try {
      co_await answered_.wait_for(bound);
    } catch (...) {
      if (!done()) throw;  // cancelled before the answer came
    }
    if (!done()) co_return false;
  }
  if (failure_) std::rethrow_exception(failure_);
  co_return true;
}

}  // namespace velmora
