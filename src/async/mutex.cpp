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

asio::awaitable<void> AsyncMutex::lock(Lane lane) {
  if (!locked_) {
    locked_ = true;
    if (lane != FIRST) last_ = lane;
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  auto waiting = std::make_shared<Waiting>(executor);
  waiting_[lane].push_back(waiting);
  try {
    co_await waiting->handed.wait();
    co_return;
  } catch (...) {
    // A cancellation wins over a hand-over that came in the same turn: the caller would only fail at
    // its next co_await while holding the mutex, so the mutex goes on to the next waiter instead.
    if (waiting->handed.is_set()) {
      unlock();
    } else if (auto it = waiting_.find(lane); it != waiting_.end()) {
      std::erase(it->second, waiting);
      if (it->second.empty()) waiting_.erase(it);
    }
    throw;
  }
}

void AsyncMutex::unlock() {
  if (waiting_.empty()) {
    locked_ = false;
    return;
  }
  // FIRST's waiters; otherwise the next lane after the one served last, wrapping around.
  auto it = waiting_.find(FIRST);
  if (it == waiting_.end()) {
    it = waiting_.upper_bound(last_);
    if (it == waiting_.end()) it = waiting_.begin();
    last_ = it->first;
  }
  auto next = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) waiting_.erase(it);
  next->handed.set();
}

}  // namespace velmora
