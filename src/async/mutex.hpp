#pragma once
// A mutex for coroutines on one executor (single-threaded: no lock of its own).
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>

namespace velmora {

// One holder at a time, first come first served: unlock() hands the mutex straight to the longest
// waiter. A waiting lock() can be cancelled (operation_aborted); the mutex is then not taken and the
// queue goes on without it.
class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<void> lock();
  void unlock();
  bool locked() const { return locked_; }

  // Unlocks when the scope that took the lock ends, however it ends.
  class Held {
   public:
    explicit Held(AsyncMutex& m) : m_(m) {}
    ~Held() { m_.unlock(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    AsyncMutex& m_;
  };

 private:
  struct Waiting;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiting>> queue_;
};

}  // namespace velmora
