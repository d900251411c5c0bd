/*
 * Builds a one-shot event, a cancellable named task and a sleep from asio timers and coroutines.
 * An event is a timer that never expires by itself, so cancelling it is the wake-up. A task runs
 * its coroutine under a cancellation slot and sets its own event when the coroutine ends, which is
 * what its parent waits for.
 */
#include "host/tasks.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iostream>

namespace velmora {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

Event::Event(asio::any_io_executor ex) : timer_(ex) { timer_.expires_at(asio::steady_timer::time_point::max()); }

// Cancelling the timer wakes every pending wait; the flag makes later waits return without
// suspending.
void Event::set() {
  set_ = true;
  timer_.cancel();
}

asio::awaitable<void> Event::wait() {
  while (!set_) {
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    // The timer wait ends the same way for set() and for a cancelled coroutine, so the state tells
    // them apart; on cancellation wait() returns normally with the event unset.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

asio::awaitable<bool> Event::wait_for(std::chrono::steady_clock::duration timeout) {
  if (set_) co_return true;
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(timeout);
  co_await (wait() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return set_;
}

struct Task::State {
  State(asio::any_io_executor e, std::string n) : ex(e), name(std::move(n)), done(e) {}
  asio::any_io_executor ex;
  std::string name;
  asio::cancellation_signal signal;
  Event done;
  bool started = false;
};

Task::Task(asio::any_io_executor ex, std::string name) : state_(std::make_shared<State>(ex, std::move(name))) {}

void Task::spawn(asio::awaitable<void> body) {
  auto st = state_;
  st->started = true;
  // The handler holds st, so signal and done outlive the Task object until the body has ended.
  asio::co_spawn(st->ex, std::move(body),
                 asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr e) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const boost::system::system_error& se) {
                       // A cancelled body normally ends with operation_aborted, so that is not
                       // logged.
                       if (se.code() != asio::error::operation_aborted)
                         std::cerr << st->name << " ended: " << se.what() << std::endl;
                     } catch (const std::exception& ex) {
                       std::cerr << st->name << " ended: " << ex.what() << std::endl;
                     }
                   }
                   st->done.set();
                 }));
}

asio::awaitable<void> Task::cancel_and_wait() {
  auto st = state_;
  // Without a spawned body nothing sets done, and the wait below would hang.
  if (!st->started) co_return;
  if (!st->done.is_set()) st->signal.emit(asio::cancellation_type::terminal);
  co_await st->done.wait();
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  // Without as_tuple a cancelled sleep throws operation_aborted into the caller, unlike
  // Event::wait().
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace velmora
