#pragma once
// A bounded, closable queue between coroutines on one executor (single-threaded: no lock).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "async/event.hpp"

namespace velmora {

// Items in order, up to `capacity`: a count of items, or with a `weight` the sum of their weights (an
// item that is heavier than what is left still goes into a queue below its capacity, so none is too
// large to pass). close() ends it: pushes are refused from then on, and pops take what is left, then
// nothing. Waits fail with operation_aborted when their caller is cancelled, and such a wait leaves the
// queue as it was: an item is taken or put only by a wait that then returns.
template <typename T>
class Queue {
 public:
  using Weight = std::function<std::size_t(const T&)>;

  Queue(const boost::asio::any_io_executor& ex, std::size_t capacity, Weight weight = {})
      : capacity_(capacity), weight_(std::move(weight)), changed_(ex) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  bool full() const { return used_ >= capacity_; }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  bool closed() const { return closed_; }

  // Adds `item` unless the queue is full or closed; false when it did not.
  bool try_push(T&& item) {
    if (closed_ || full()) return false;
    used_ += weight(item);
    items_.push_back(std::move(item));
    changed_.set();
    return true;
  }
  // Waits for room; false (item dropped) when the queue is closed first.
  boost::asio::awaitable<bool> push(T item) {
    while (!closed_ && full()) {
      changed_.reset();
      co_await changed_.wait();
    }
    co_return try_push(std::move(item));
  }

  // The next item, waiting for one; none once the queue is closed and empty.
  boost::asio::awaitable<std::optional<T>> pop() {
    while (items_.empty() && !closed_) {
      changed_.reset();
      co_await changed_.wait();
    }
    co_return try_pop();
  }
  std::optional<T> try_pop() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    used_ -= weight(item);
    changed_.set();
    return item;
  }

  // Wakes every waiter; pushes are refused from now on.
  void close() {
    closed_ = true;
    changed_.set();
  }

 private:
  std::size_t weight(const T& item) const { return weight_ ? weight_(item) : 1; }

  std::size_t capacity_;
  Weight weight_;
  std::deque<T> items_;
  std::size_t used_ = 0;  // the items' weight
  bool closed_ = false;
  Event changed_;  // set when an item comes or goes, or the queue closes
};

}  // namespace velmora
