// The kernel's figures for a real loopback connection.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/tcp_flight.hpp"

namespace velmora {
namespace {

TEST(TcpFlight, AConnectionThatDeliveredHasARateAndARoundTripAndOtherDescriptorsHaveNone) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), size), 0);
  int server = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);

  // Unread data stays acknowledged by the receiver's kernel: nothing is queued at the sender.
  std::string data(256 * 1024, 'x');
  for (int round = 0; round < 4; ++round) {
    ASSERT_EQ(::send(client, data.data(), 64 * 1024, 0), 64 * 1024);
    std::string into(64 * 1024, '\0');
    std::size_t got = 0;
    while (got < into.size()) {
      auto n = ::recv(server, into.data() + got, into.size() - got, 0);
      ASSERT_GT(n, 0);
      got += static_cast<std::size_t>(n);
    }
  }
  auto flight = tcp_flight(client);
  ASSERT_TRUE(flight);
  EXPECT_GT(flight->delivery_rate, 0u);
  EXPECT_GT(flight->rtt_us, 0u);
  EXPECT_EQ(flight->queued, 0u);

  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  EXPECT_FALSE(tcp_flight(pipe_ends[0]));
  EXPECT_FALSE(tcp_flight(-1));
  for (int fd : {listener, client, server, pipe_ends[0], pipe_ends[1]}) ::close(fd);
}

}  // namespace
}  // namespace velmora
