#pragma once
// Wake-ups for coroutines on one executor (single-threaded: no lock).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>

namespace velmora {

// An event: set() wakes every waiter and stays set until reset(). A waiter that needs a condition
// resets the event, checks the condition, and waits again; a set() while it waits always wakes it,
// even when the event is reset again before the waiter runs.
class Event {
 public:
  explicit Event(const boost::asio::any_io_executor& ex);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void reset() { set_ = false; }
  bool is_set() const { return set_; }

  // Waits until the event is set (at once when it is). A cancellation of the waiting coroutine fails it
  // with operation_aborted, also when the event was set in the same turn; it reaches only the waiter it
  // was meant for.
  boost::asio::awaitable<void> wait();
  // Waits until the event is set; a cancellation of the caller does not end this wait (for clean-ups
  // that must see their end).
  boost::asio::awaitable<void> wait_uncancellable();
  // Waits at most `timeout`; true when the event was set meanwhile. A cancellation fails it with
  // operation_aborted.
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout);

 private:
  boost::asio::steady_timer timer_;  // never expires; cancelled to wake the waiters
  bool set_ = false;
  std::uint64_t sets_ = 0;  // how many times set() ran: a waiter sees any set() during its wait
};

// Waits `d` on the caller's executor; a cancellation fails it with operation_aborted.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace velmora
