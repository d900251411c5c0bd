#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>
#include <vector>

#include "async/accept.hpp"
#include "support/async/run.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

tcp::acceptor loopback_acceptor(asio::io_context& io) {
  return tcp::acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
}

TEST(AcceptNext, GivesEachConnectionThenNothingOnceClosed) {
  asio::io_context io;
  auto acceptor = loopback_acceptor(io);
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  auto first = testing::run_until_done(io, accept_next(acceptor, 1h));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->remote_endpoint(), client.local_endpoint());

  // Closed while it waits: the loop around it ends.
  asio::steady_timer closer(io, 5ms);
  closer.async_wait([&](auto) { acceptor.close(); });
  EXPECT_FALSE(testing::run_until_done(io, accept_next(acceptor, 1h)));
}

TEST(AcceptNext, ACancelledCallerGetsNothing) {
  asio::io_context io;
  auto acceptor = loopback_acceptor(io);
  std::optional<bool> got;
  auto wait = [&]() -> asio::awaitable<void> { got = (co_await accept_next(acceptor, 1h)).has_value(); };
  testing::Cancellable caller(io, wait());
  io.poll();
  caller.cancel();
  io.restart();
  io.poll();
  ASSERT_TRUE(caller.finished);
  EXPECT_FALSE(caller.error);
  EXPECT_EQ(got, false);
}

// Out of descriptors, the accept fails at once each time it is tried: it is reported and paused on,
// not spun on, and the waiting connection comes once descriptors are free again.
TEST(AcceptNext, PausesAfterAFailedAcceptAndGoesOnWhenItPasses) {
  asio::io_context io;
  auto acceptor = loopback_acceptor(io);
  // One accept and one timer before descriptors run out: the timer service and the sanitizers' own
  // descriptors (made at their first use) would fail half way once none is left, and in a program of
  // its own this test is the first to use them.
  tcp::socket first(io);
  first.connect(acceptor.local_endpoint());
  ASSERT_TRUE(testing::run_until_done(io, accept_next(acceptor, 100ms)));
  asio::steady_timer relief(io, 1ms);
  relief.async_wait([](auto) {});
  io.run();
  io.restart();
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());

  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = original;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);  // no new descriptor: accept fails with EMFILE
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  relief.expires_after(300ms);
  relief.async_wait([&](auto) { ::setrlimit(RLIMIT_NOFILE, &original); });

  std::vector<boost::system::error_code> failures;
  auto accepted = testing::run_until_done(
      io, accept_next(acceptor, 100ms, [&](const boost::system::error_code& ec) { failures.push_back(ec); }));
  ::setrlimit(RLIMIT_NOFILE, &original);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->remote_endpoint(), client.local_endpoint());
  ASSERT_FALSE(failures.empty());
  EXPECT_EQ(failures.front(), asio::error::no_descriptors);
  // 300 ms at 100 ms a pause: a handful of tries, where a spin would make thousands.
  EXPECT_LE(failures.size(), 6u);
}

}  // namespace
}  // namespace velmora
