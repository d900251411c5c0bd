#pragma once
// What a TCP connection has on its way, as the kernel measures it.
#include <cstdint>
#include <optional>

namespace velmora {

struct TcpFlight {
  std::uint64_t queued = 0;         // bytes sent and not yet acknowledged, plus bytes not yet sent
  std::uint64_t delivery_rate = 0;  // bytes per second the connection delivers; 0 when not known yet
  std::uint64_t rtt_us = 0;         // the connection's lowest round trip where the system keeps it, else
                                    // its current one; 0 when not known yet
};

// The kernel's figures for the connected TCP socket `fd`; none where the system gives none (not a TCP
// socket, an older kernel).
std::optional<TcpFlight> tcp_flight(int fd);

}  // namespace velmora
