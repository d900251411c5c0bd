#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <memory>
#include <optional>
#include <stdexcept>

#include "async/event.hpp"
#include "async/aborted.hpp"
#include "async/task_group.hpp"
#include "support/async/run.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;

// A member that runs until `release` is set (or it is cancelled), then fails when told to.
asio::awaitable<void> member(Event& release, bool fail) {
  co_await release.wait();
  if (fail) throw std::runtime_error("member failed");
}

TEST(TaskGroup, ReportsEachEndAndWakesTheJoinerWhenTheLastEnds) {
  asio::io_context io;
  TaskGroup group(io.get_executor());
  Event release(io.get_executor());
  int ended = 0, failed = 0;
  auto on_end = [&](std::exception_ptr e, bool cancelled) {
    ++ended;
    // Adds 1 only for a real failure. With one member returning and one throwing, ended reaches 2
    // while failed stays at 1.
    failed += e && !cancelled;
  };
  group.spawn(member(release, false), on_end);
  group.spawn(member(release, true), on_end);
  bool joined = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> {
        co_await group.join();
        joined = true;
      },
      asio::detached);
  io.poll();
  EXPECT_EQ(group.size(), 2u);
  EXPECT_FALSE(joined);
  release.set();
  io.poll();
  EXPECT_TRUE(joined);
  EXPECT_TRUE(group.empty());
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(failed, 1);
}

TEST(TaskGroup, CancelReachesEveryMemberAndOneMemberAlone) {
  asio::io_context io;
  TaskGroup group(io.get_executor());
  Event release(io.get_executor());
  int cancelled = 0;
  auto on_end = [&](std::exception_ptr, bool was_cancelled) { cancelled += was_cancelled; };
  auto first = group.spawn(member(release, false), on_end);
  group.spawn(member(release, false), on_end);
  group.spawn(member(release, false), on_end);
  io.poll();
  // Cancels through the handle that spawn returned, so two of the three members must remain; the
  // group-wide cancel then brings the count from 1 to 3.
  first->cancel();
  io.poll();
  EXPECT_TRUE(first->done());
  EXPECT_TRUE(first->cancelled());
  EXPECT_EQ(group.size(), 2u);
  group.cancel();
  io.poll();
  EXPECT_TRUE(group.empty());
  EXPECT_EQ(cancelled, 3);
}

TEST(TaskGroup, ClosedGroupRefusesNewMembers) {
  asio::io_context io;
  TaskGroup group(io.get_executor());
  Event release(io.get_executor());
  group.close();
  // A closed group signals refusal with a null handle, so callers must check the result before
  // using it.
  EXPECT_EQ(group.spawn(member(release, false)), nullptr);
  EXPECT_TRUE(group.empty());
  group.open();
  EXPECT_NE(group.spawn(member(release, false)), nullptr);
  // The event is never set in this test, so cancelling is what lets the accepted member end and
  // the group become empty.
  group.cancel();
  io.poll();
  EXPECT_TRUE(group.empty());
}

TEST(TaskGroup, JoinOutlastsACancellationOfTheJoinerAndWaitDoesNot) {
  asio::io_context io;
  TaskGroup group(io.get_executor());
  Event release(io.get_executor());
  group.spawn(member(release, false));
  asio::cancellation_signal cancel_join, cancel_wait;
  bool joined = false;
  std::exception_ptr waited;
  bool wait_ended = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> {
        co_await group.join();
        joined = true;
      },
      asio::bind_cancellation_slot(cancel_join.slot(), asio::detached));
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { co_await group.wait(); },
      asio::bind_cancellation_slot(cancel_wait.slot(), [&](std::exception_ptr e) {
        wait_ended = true;
        waited = e;
      }));
  io.poll();
  cancel_join.emit(asio::cancellation_type::terminal);
  cancel_wait.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_FALSE(joined);
  ASSERT_TRUE(wait_ended);
  EXPECT_TRUE(aborted(waited)) << "a cancelled wait fails as a cancellation";
  release.set();
  io.poll();
  EXPECT_TRUE(joined);
}

TEST(TaskGroup, MembersOutlivingTheirGroupEndSafely) {
  asio::io_context io;
  Event release(io.get_executor());
  bool ended = false;
  {
    TaskGroup group(io.get_executor());
    // Sets the flag only when there is no exception, so the check at the end also shows that
    // destroying the group did not cancel the member.
    group.spawn(member(release, false), [&](std::exception_ptr e, bool) { ended = !e; });
    io.poll();
  }
  // The group is already gone, so the member's end and its callback must not depend on the group
  // object.
  release.set();
  io.poll();
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace velmora
