#pragma once
// A group of coroutines on one executor that refer to a common owner: the owner starts them through
// the group, cancels them together and awaits their end before it lets go of what they use.
//
//  - spawn: starts a member; refused (the task is dropped unstarted) while the group is closed.
//  - cancel: a terminal cancellation to every running member.
//  - join: waits until no member runs; cannot itself be cancelled, so a clean-up that joins always
//    sees its members end. wait: the same, but a cancellation of the caller stops the waiting
//    (operation_aborted).
//  - the owner cancels (or lets end) and joins its group in its teardown, so that nothing it started
//    is left running after it. Should the group go first all the same, running members end safely:
//    they share the group's state, not the group.
//
// Every member and every call runs on the group's executor (single-threaded), so no lock is needed.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <utility>

#include "async/aborted.hpp"
#include "async/event.hpp"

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

  explicit TaskGroup(const boost::asio::any_io_executor& ex) : state_(std::make_shared<State>(ex)) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` as a member and returns its handle, or nullptr (task dropped) while closed.
  std::shared_ptr<Task> spawn(boost::asio::awaitable<void> task) { return spawn(std::move(task), End()); }
  std::shared_ptr<Task> spawn(boost::asio::awaitable<void> task, End on_end) {
    if (state_->closed) return nullptr;
    auto member = std::make_shared<Task>();
    state_->members.push_back(member);
    state_->idle.reset();
    auto slot = member->signal_.slot();
    // The handler keeps the group's state: a member may end after its owner has gone.
    boost::asio::co_spawn(state_->executor, std::move(task),
                          boost::asio::bind_cancellation_slot(
                              slot, [state = state_, member, on_end = std::move(on_end)](std::exception_ptr e) {
                                member->done_ = true;
                                state->members.remove(member);
                                bool cancelled = member->cancelled_ || aborted(e);
                                if (on_end) {
                                  try {
                                    on_end(e, cancelled);
                                  } catch (...) {
                                  }
                                }
                                if (state->members.empty()) state->idle.set();
                              }));
    return member;
  }

  void cancel() {
    auto members = state_->members;  // an ending member leaves the list
    for (auto& m : members) m->cancel();
  }
  // While closed, spawn refuses new members; open() accepts them again.
  void close() { state_->closed = true; }
  void open() { state_->closed = false; }
  bool closed() const { return state_->closed; }
  bool empty() const { return state_->members.empty(); }
  std::size_t size() const { return state_->members.size(); }

  // Waits until every member has ended; a cancellation of the caller does not interrupt it.
  boost::asio::awaitable<void> join() {
    auto state = state_;
    while (!state->members.empty())
      co_await state->idle.wait_uncancellable();
  }

  // Waits until every member has ended; a cancellation of the caller fails it with operation_aborted.
  boost::asio::awaitable<void> wait() {
    auto state = state_;
    while (!state->members.empty())
      co_await state->idle.wait();
  }

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& ex) : executor(ex), idle(ex) {}
    boost::asio::any_io_executor executor;
    Event idle;  // set when the last member ends
    std::list<std::shared_ptr<Task>> members;
    bool closed = false;
  };

  std::shared_ptr<State> state_;
};

}  // namespace velmora
