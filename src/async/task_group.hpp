#pragma once
// A group of coroutines on one executor that refer to a common owner: the owner starts them through
// the group, cancels them together and awaits their end before it lets go of what they use.
//
//  - spawn: starts a member; refused (the task is dropped unstarted) while the group is closed.
//  - cancel: a terminal cancellation to every running member.
//  - join: waits until no member runs; cannot itself be cancelled, so a clean-up that joins always
//    sees its members end. wait: the same, but a cancellation of the caller stops the waiting.
//
// Every member and every call runs on the group's executor (single-threaded), so no lock is needed.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <utility>

namespace velmora {

class TaskGroup {
 public:
  // One running member. Held by whoever may need to cancel that member alone.
  class Task {
   public:
    bool done() const { return done_; }
    // A terminal cancellation to this member alone; nothing once it has ended.
    void cancel() {
      if (done_ || cancelled_) return;
      cancelled_ = true;
      signal_.emit(boost::asio::cancellation_type::terminal);
    }
    bool cancelled() const { return cancelled_; }

   private:
    friend class TaskGroup;
    boost::asio::cancellation_signal signal_;
    bool done_ = false;
    bool cancelled_ = false;
  };
  // Called once when a member ends: its failure (or none) and whether it had been cancelled.
  using End = std::function<void(std::exception_ptr, bool cancelled)>;

  explicit TaskGroup(const boost::asio::any_io_executor& ex)
      : executor_(ex), idle_(ex, boost::asio::steady_timer::time_point::max()) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` as a member and returns its handle, or nullptr (task dropped) while closed.
  std::shared_ptr<Task> spawn(boost::asio::awaitable<void> task, End on_end = nullptr) {
    if (closed_) return nullptr;
    auto member = std::make_shared<Task>();
    members_.push_back(member);
    auto slot = member->signal_.slot();
    boost::asio::co_spawn(executor_, std::move(task),
                          boost::asio::bind_cancellation_slot(
                              slot, [this, member, on_end = std::move(on_end)](std::exception_ptr e) {
                                member->done_ = true;
                                members_.remove(member);
                                bool cancelled = member->cancelled_ || aborted(e);
                                if (on_end) {
                                  try {
                                    on_end(e, cancelled);
                                  } catch (...) {
                                  }
                                }
                                if (members_.empty()) idle_.cancel();
                              }));
    return member;
  }

  void cancel() {
    auto members = members_;  // an ending member leaves the list
    for (auto& m : members) m->cancel();
  }
  // While closed, spawn refuses new members; open() accepts them again.
  void close() { closed_ = true; }
  void open() { closed_ = false; }
  bool closed() const { return closed_; }
  bool empty() const { return members_.empty(); }
  std::size_t size() const { return members_.size(); }

  // Waits until every member has ended; a cancellation of the caller does not interrupt it.
  boost::asio::awaitable<void> join() {
    while (!members_.empty()) {
      co_await idle_.async_wait(
          boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
    }
  }

  // Waits until every member has ended; true when they have, false when the caller was cancelled first.
  boost::asio::awaitable<bool> wait() {
    while (!members_.empty()) {
      co_await idle_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) co_return members_.empty();
    }
    co_return true;
  }

 private:
  static bool aborted(const std::exception_ptr& e) {
    if (!e) return false;
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& s) {
      return s.code() == boost::asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }

  boost::asio::any_io_executor executor_;
  boost::asio::steady_timer idle_;  // never expires; cancelled to wake the joiners when the last member ends
  std::list<std::shared_ptr<Task>> members_;
  bool closed_ = false;
};

}  // namespace velmora
