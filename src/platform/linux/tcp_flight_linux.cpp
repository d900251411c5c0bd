#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

#include "platform/tcp_flight.hpp"

namespace velmora {

std::optional<TcpFlight> tcp_flight(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  // Kernels before 4.10 end the record before the delivery rate.
  if (size < offsetof(tcp_info, tcpi_delivery_rate) + sizeof info.tcpi_delivery_rate) return std::nullopt;
  TcpFlight flight;
  flight.queued = static_cast<std::uint64_t>(info.tcpi_unacked) * info.tcpi_snd_mss + info.tcpi_notsent_bytes;
  flight.delivery_rate = info.tcpi_delivery_rate;
  flight.rtt_us = info.tcpi_min_rtt == ~0u ? 0 : info.tcpi_min_rtt;  // ~0: no sample yet
  return flight;
}

}  // namespace velmora
