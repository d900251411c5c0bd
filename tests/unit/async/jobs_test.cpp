/*
 * Tests coroutine helpers that hand a callable to a thread pool, and one that runs two coroutines
 * together. The tests drive an io_context by hand on their own thread while the callables run on a
 * one-thread pool, so the order of completion can be observed from the loop. In the cancellation
 * test a promise keeps the job blocked while its caller is cancelled, which tells a helper that
 * waits for its job from one that leaves it behind.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <future>
#include <stdexcept>

#include "async/aborted.hpp"
#include "async/jobs.hpp"
#include "support/async/run.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Jobs, OwnedFileWorkWaitsForItsJobOnCancellation) {
  for (bool owned : {true, false}) {
    asio::io_context io;
    asio::thread_pool pool(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> job_done{false};
    bool finished = false;
    bool job_done_at_finish = false;
    std::exception_ptr outcome;
    auto job = [released, &job_done] {
      released.wait();
      job_done = true;
      return 42;
    };
    auto waiter = [&]() -> asio::awaitable<int> {
      if (owned) co_return co_await owned_file_work(pool.get_executor(), job);
      co_return co_await worker_work(pool.get_executor(), job);
    };
    asio::cancellation_signal cancel;
    asio::co_spawn(io, waiter(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, int) {
                     finished = true;
                     // Sampled inside the completion handler, because the question is whether the
                     // job had ended at the moment the coroutine completed, not some time later.
                     job_done_at_finish = job_done;
                     outcome = e;
                   }));
    io.poll();
    cancel.emit(asio::cancellation_type::terminal);
    io.poll();
    // The job is still blocked here, so the owned wait must be pending, while the plain worker
    // wait has already ended.
    EXPECT_EQ(finished, !owned) << owned;
    // Must precede the loop and pool.join() below: the pool's only thread is stuck in the job
    // until this is set.
    release.set_value();
    while (!finished) io.run_one();
    EXPECT_EQ(job_done_at_finish, owned);
    EXPECT_TRUE(aborted(outcome));
    pool.join();
  }
}

TEST(Jobs, PoolWorkGivesResultsAndFailures) {
  asio::io_context io;
  asio::thread_pool pool(1);
  int value = testing::run_until_done(io, owned_file_work(pool.get_executor(), [] { return 7; }));
  EXPECT_EQ(value, 7);
  EXPECT_THROW(testing::run_until_done(io, worker_work(pool.get_executor(), []() -> int { throw std::invalid_argument("no"); })),
               std::invalid_argument);
  bool ran = false;
  testing::run_until_done(io, [&]() -> asio::awaitable<bool> {
    co_await owned_file_work(pool.get_executor(), [&] { ran = true; });
    co_return true;
  }());
  EXPECT_TRUE(ran);
  pool.join();
}

TEST(Jobs, RunBothCancelsTheOtherJob) {
  asio::io_context io;
  for (bool first_fails : {false, true}) {
    bool other_cancelled = false;
    auto waiting = [&]() -> asio::awaitable<void> {
      // An hour is far beyond the test's run, so only a cancellation can end this wait and set the
      // flag.
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      try {
        co_await timer.async_wait(asio::use_awaitable);
      } catch (const boost::system::system_error&) {
        other_cancelled = true;
        // Rethrown so this job ends as aborted; the caller must still see success or the other
        // job's "first", not this abort.
        throw;
      }
    };
    auto ending = [&]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
      co_await timer.async_wait(asio::use_awaitable);
      if (first_fails) throw std::runtime_error("first");
    };
    auto both = [&]() -> asio::awaitable<bool> {
      co_await run_both(waiting(), ending());
      co_return true;
    };
    if (first_fails)
      EXPECT_THROW(testing::run_until_done(io, both()), std::runtime_error);
    else
      EXPECT_TRUE(testing::run_until_done(io, both()));
    EXPECT_TRUE(other_cancelled);
  }
}

}  // namespace
}  // namespace velmora
