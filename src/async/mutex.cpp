#include "async/mutex.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

#include "async/event.hpp"

namespace velmora {

namespace asio = boost::asio;

struct AsyncMutex::Waiting {
  explicit Waiting(const asio::any_io_executor& ex) : handed(ex) {}
  Event handed;  // set when unlock() gives the mutex to this waiter
};

asio::awaitable<void> AsyncMutex::lock() {
  if (!locked_) {
    locked_ = true;
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  auto waiting = std::make_shared<Waiting>(executor);
  queue_.push_back(waiting);
  std::exception_ptr failure;
  try {
    co_await waiting->handed.wait();
  } catch (...) {
    failure = std::current_exception();
  }
  // Handed over wins over a cancellation that came in the same turn: the caller then holds the mutex.
  if (waiting->handed.is_set()) co_return;
  std::erase(queue_, waiting);
  if (failure) std::rethrow_exception(failure);
  throw boost::system::system_error(asio::error::operation_aborted);
}

void AsyncMutex::unlock() {
  if (queue_.empty()) {
    locked_ = false;
    return;
  }
  auto next = std::move(queue_.front());
  queue_.pop_front();
  next->handed.set();
}

}  // namespace velmora
