#pragma once
// The system's address and route changes, on the event loop: a NETLINK_ROUTE socket on Linux, a
// PF_ROUTE socket on macOS. A change is only a hint that paths may have moved (a laptop joining
// another network, a VPN coming up); the caller checks what it holds.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>

namespace velmora {

class NetworkChanges {
 public:
  // A burst of messages (an address, its routes, a second family) counts as one change once this
  // much time passed without another, or this long after its first message at the latest.
  static constexpr std::chrono::milliseconds QUIET{500};
  static constexpr std::chrono::milliseconds LONGEST{2000};

  // Opens the watch (close-on-exec, non-blocking). Failure "io" when the system refuses the socket.
  explicit NetworkChanges(const boost::asio::any_io_executor& ex);
  NetworkChanges(const NetworkChanges&) = delete;
  NetworkChanges& operator=(const NetworkChanges&) = delete;

  // Returns after the next change has settled (see QUIET). Cancellable; the watch stays usable.
  boost::asio::awaitable<void> next();

 private:
  boost::asio::awaitable<void> readable();
  boost::asio::posix::stream_descriptor socket_;
};

// Per system: the watch socket; reads every queued message and says whether any was an address or
// route change (a lost message, when the socket's queue overflowed, counts as one).
int open_network_watch();
bool drain_network_watch(int fd);

}  // namespace velmora
