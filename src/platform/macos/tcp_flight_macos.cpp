#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform/tcp_flight.hpp"

namespace velmora {

// macOS keeps no delivery rate or lowest round trip: the congestion window over the smoothed round
// trip stands in for the rate, and the current round trip for the lowest (the pacer keeps its minimum).
std::optional<TcpFlight> tcp_flight(int fd) {
  tcp_connection_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_CONNECTION_INFO, &info, &size) != 0) return std::nullopt;
  TcpFlight flight;
  flight.queued = info.tcpi_snd_sbbytes;
  if (info.tcpi_srtt > 0) flight.delivery_rate = std::uint64_t{info.tcpi_snd_cwnd} * 1000 / info.tcpi_srtt;
  flight.rtt_us = std::uint64_t{info.tcpi_rttcur} * 1000;  // milliseconds
  return flight;
}

}  // namespace velmora
