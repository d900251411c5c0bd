#pragma once
// One answer awaited by one coroutine on one executor (single-threaded: no lock).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <exception>

#include "async/event.hpp"

namespace velmora {

// The asking side waits; the answering side calls answer() or fail(), once: later calls do nothing.
// An answer that comes before the wait begins is kept.
class Waiter {
 public:
  explicit Waiter(const boost::asio::any_io_executor& ex) : answered_(ex) {}

  bool done() const { return answered_.is_set(); }
  void answer() { answered_.set(); }
  void fail(std::exception_ptr failure) {
    if (done()) return;
    failure_ = std::move(failure);
    answered_.set();
  }

  // Waits at most `bound`. True when answered, false when the bound ran out first; rethrows the
  // failure given to fail(). A cancellation of the caller fails it with operation_aborted unless the
  // answer is already there.
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration bound);

 private:
  Event answered_;
  std::exception_ptr failure_;
};

}  // namespace velmora
