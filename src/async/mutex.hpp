#pragma once
// A mutex for coroutines on one executor (single-threaded: no lock of its own).
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>

namespace velmora {

// One holder at a time: unlock() hands the mutex straight to a waiter. Waiters name a lane (FIRST unless
// they say otherwise) and are first come first served within it; waiters of FIRST go before any other,
// and the other lanes take turns, one holder each, so a lane with many waiters does not hold the rest
// back. With one lane this is a plain first-come-first-served mutex. A waiting lock() can be cancelled
// (operation_aborted); the mutex is then not taken and the queue goes on without it, also when the
// mutex was handed to the waiter in the same turn as its cancellation (it passes to the next waiter).
class AsyncMutex {
 public:
  using Lane = std::uint64_t;
  static constexpr Lane FIRST = 0;

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<void> lock(Lane lane = FIRST);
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
  Lane last_ = FIRST;                                              // the other lane served last
  std::map<Lane, std::deque<std::shared_ptr<Waiting>>> waiting_;  // by lane; FIRST sorts first
};

}  // namespace velmora
