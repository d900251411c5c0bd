#pragma once
// Structured concurrency helpers for coroutines on one event loop.
//
//  - run_both: two jobs side by side; the first to end, normally or with a failure, ends both.
//  - worker_work: a blocking callable on a worker pool; a cancelled caller stops waiting for it at once
//    (the callable runs on and its outcome is dropped), so it must own everything it touches.
//  - owned_file_work: the same, except that a cancelled caller first waits until the callable has
//    finished, so whatever it touches may still be closed safely after the cancellation.
//
// The callers run on a single-threaded executor (the event loop); completions are delivered there.
// Build a callable that owns what it captures as a local and move it in: g++ 12 frees one built inside
// the co_await expression twice.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmora {

// Runs `a` and `b` concurrently on the caller's executor. When the first of them ends, both are
// cancelled (the one still running sees a cancellation) and both are awaited; then the first one's
// failure, if any, is rethrown. A cancellation of the caller reaches both jobs.
inline boost::asio::awaitable<void> run_both(boost::asio::awaitable<void> a, boost::asio::awaitable<void> b) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  auto [order, a_error, b_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(a), asio::deferred),
                                                       asio::co_spawn(executor, std::move(b), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  std::exception_ptr first = order[0] == 0 ? a_error : b_error;
  if (first) std::rethrow_exception(first);
}

namespace detail {

// What a pool job hands back: its value or its exception.
template <typename R>
struct PoolOutcome {
  std::exception_ptr error;
  std::optional<R> value;
};
template <>
struct PoolOutcome<void> {
  std::exception_ptr error;
};

// One pool job awaited by one handler. Every step that touches the handler runs on the handler's
// executor (the event loop), so the state needs no lock; `done` makes the handler run exactly once.
template <typename R, typename Handler>
struct PoolJob {
  using Guard = boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>>;

  PoolJob(Handler h, bool wait_on_cancel)
      : handler(std::move(h)),
        guard(boost::asio::get_associated_executor(handler)),
        wait_on_cancel(wait_on_cancel) {}

  void finish(PoolOutcome<R> outcome) {
    if (done) return;
    done = true;
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();
    if (cancelled) {
      outcome = PoolOutcome<R>();
      outcome.error = std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
    }
    auto h = std::move(handler);
    guard.reset();
    if constexpr (std::is_void_v<R>) {
      std::move(h)(outcome.error);
    } else {
      std::move(h)(outcome.error, outcome.error ? R{} : std::move(*outcome.value));
    }
  }

  Handler handler;
  Guard guard;
  bool wait_on_cancel;
  bool cancelled = false;
  bool done = false;
};

template <typename F>
using PoolResult = std::invoke_result_t<F&>;

template <typename R>
struct PoolSignatureOf {
  using type = void(std::exception_ptr, R);
};
template <>
struct PoolSignatureOf<void> {
  using type = void(std::exception_ptr);
};
template <typename R>
using PoolSignature = typename PoolSignatureOf<R>::type;

template <typename F>
boost::asio::awaitable<PoolResult<F>> pool_work(boost::asio::any_io_executor pool, F f, bool wait_on_cancel) {
  using R = PoolResult<F>;
  static_assert(std::is_void_v<R> || std::is_default_constructible_v<R>, "pool results need a default value");
  auto initiation = [](auto handler, boost::asio::any_io_executor pool, F f, bool wait_on_cancel) {
    using Job = PoolJob<R, std::decay_t<decltype(handler)>>;
    auto job = std::make_shared<Job>(std::move(handler), wait_on_cancel);
    auto loop = job->guard.get_executor();
    auto slot = boost::asio::get_associated_cancellation_slot(job->handler);
    if (slot.is_connected()) {
      std::weak_ptr<Job> weak = job;
      slot.assign([weak, loop](boost::asio::cancellation_type type) {
        if (type == boost::asio::cancellation_type::none) return;
        auto job = weak.lock();
        if (!job || job->done) return;
        job->cancelled = true;
        // Completing from inside the slot's own handler would destroy it while it runs: post instead.
        if (!job->wait_on_cancel) boost::asio::post(loop, [job] { job->finish(PoolOutcome<R>{}); });
      });
    }
    boost::asio::post(pool, [job, loop, f = std::move(f)]() mutable {
      PoolOutcome<R> outcome;
      try {
        if constexpr (std::is_void_v<R>) {
          f();
        } else {
          outcome.value.emplace(f());
        }
      } catch (...) {
        outcome.error = std::current_exception();
      }
      boost::asio::post(loop, [job, outcome = std::move(outcome)]() mutable { job->finish(std::move(outcome)); });
    });
  };
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), PoolSignature<R>>(
      initiation, boost::asio::use_awaitable, std::move(pool), std::move(f), wait_on_cancel);
}

}  // namespace detail

// Runs `f()` on `pool` and gives its result (or rethrows its exception). When the awaiting coroutine is
// cancelled it stops waiting at once with operation_aborted; `f` runs to its end unobserved.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> worker_work(boost::asio::any_io_executor pool, F f) {
  return detail::pool_work(std::move(pool), std::move(f), false);
}

// Runs `f()` on `pool` as owned file work: when the awaiting coroutine is cancelled, it waits until `f`
// has finished, drops its outcome and only then fails with operation_aborted.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> owned_file_work(boost::asio::any_io_executor pool, F f) {
  return detail::pool_work(std::move(pool), std::move(f), true);
}

}  // namespace velmora
