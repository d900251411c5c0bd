#pragma once
// Small structured-concurrency pieces for the service's event loop.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>

namespace velmora {

// A one-shot event: once set it stays set; every waiter resumes. Loop thread only.
class Event {
 public:
  explicit Event(boost::asio::any_io_executor ex);
  void set();
  bool is_set() const { return set_; }
  boost::asio::awaitable<void> wait();
  // Waits for the event at most `timeout`; true when it was set.
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout);

 private:
  boost::asio::steady_timer timer_;
  bool set_ = false;
};

// A task owned by its parent: spawned once, cancelled and awaited by the parent. A failure of the task
// is logged with its name and otherwise ignored.
class Task {
 public:
  Task(boost::asio::any_io_executor ex, std::string name);
  void spawn(boost::asio::awaitable<void> body);
  // Requests terminal cancellation and waits until the task has ended (at once if it never started).
  boost::asio::awaitable<void> cancel_and_wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace velmora
