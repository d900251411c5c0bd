#pragma once
// The LAN transfer server: a TLS WebSocket server that streams the file of an open download to a client
// holding a one-use ticket. The offer (addresses, port, certificate pin, ticket) reaches the phone
// inside the authenticated download result, so the ticket is the only credential and the phone trusts
// the server by the pin of its self-signed certificate.
//
// Anyone on the network can connect, so the server listens only while a ticket is live and only on the
// addresses it offered, holds at most a few connections that have not shown a valid ticket yet, and
// gives each of those a short time to show one. A source address over its share is closed at accept;
// a new connection that finds every place taken closes the oldest of those instead, so that neighbours
// who renew idle connections cannot keep the phone out.
//
// One per process. The server, its tickets, its handshake checks and its connections live on the
// event loop, and every member is called there; certificate work, the interface listing and file
// reads are steps on the worker pool.
#include <sys/stat.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/shared_file.hpp"
#include "files/lan_addresses.hpp"
#include "files/lan_certificate.hpp"
#include "paths/host_paths.hpp"
#include "platform/commands.hpp"

namespace velmora {

inline constexpr double TICKET_LIFETIME = 120;          // seconds on the monotonic clock
inline constexpr std::size_t LAN_FRAME_SIZE = 65536;     // bytes of file per binary message
inline constexpr std::size_t CLIENT_MESSAGE_LIMIT = 1024;
inline constexpr std::size_t WRITE_HIGH_WATER = 262144;  // bytes buffered towards a client at most
inline constexpr std::chrono::seconds KEEPALIVE_INTERVAL{20};
// Connections that have not shown a valid ticket yet: in all, and from one source address.
inline constexpr std::size_t UNCHECKED_CONNECTION_LIMIT = 8;
inline constexpr std::size_t UNCHECKED_PER_SOURCE_LIMIT = 2;
// From accept to a checked ticket: TLS handshake and upgrade request.
inline constexpr std::chrono::seconds TICKET_CHECK_TIMEOUT{5};
// From accept to the end of the TLS handshake (within the ticket check's bound): a client on the same
// network completes it in milliseconds.
inline constexpr std::chrono::seconds TLS_HANDSHAKE_TIMEOUT{2};
// After a failed accept (no descriptor left), the listener waits this long before the next.
inline constexpr std::chrono::milliseconds LAN_ACCEPT_PAUSE{200};
inline constexpr std::string_view TRANSFER_EXPIRED = "Transfer authorization expired";
inline constexpr std::string_view TRANSFER_FAILED = "File changed or unavailable";
inline constexpr std::string_view TRANSFER_COMPLETE = "Complete";

// Settings tests change; the defaults are the product's.
struct LanSettings {
  // Where to listen: empty for each offered address; else this one address in place of them all.
  std::string listen_address;
  std::chrono::steady_clock::duration keepalive = KEEPALIVE_INTERVAL;
  // Bound from accept to a checked ticket, and the shorter one from accept to the end of TLS.
  std::chrono::steady_clock::duration ticket_check_timeout = TICKET_CHECK_TIMEOUT;
  std::chrono::steady_clock::duration tls_handshake_timeout = TLS_HANDSHAKE_TIMEOUT;
  // Bound on the WebSocket upgrade answer and the closing handshake.
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(30);
  double ticket_lifetime = TICKET_LIFETIME;
  std::function<double()> clock;  // monotonic seconds; monotonic_seconds() when empty
};

class LanTransfer {
 public:
  LanTransfer(boost::asio::any_io_executor loop, boost::asio::any_io_executor workers, Commands& commands);
  LanTransfer(boost::asio::any_io_executor loop, boost::asio::any_io_executor workers, Commands& commands,
              LanSettings settings);
  ~LanTransfer();
  LanTransfer(const LanTransfer&) = delete;
  LanTransfer& operator=(const LanTransfer&) = delete;

  // Makes sure the server is ready to offer: certificate chosen or generated, TLS context (on a
  // worker). Returns at once when it is; concurrent calls wait for the first. Failures (certificate
  // files, key generation) are thrown and leave the server not running. Listening starts with the
  // first offer.
  boost::asio::awaitable<void> start(HostPaths paths);

  // Registers a ticket for an open file, makes sure the server listens on the computer's private IPv4
  // addresses (those it can bind) and gives the offer {addresses, port, certificateSha256, ticket};
  // none while the server is not running, when the computer has no private IPv4 address or when none of
  // them can be bound. The interfaces are listed on a worker. Throws Failure(FailureKind::io) when the
  // listing program cannot run.
  boost::asio::awaitable<std::optional<boost::json::object>> offer(std::string owner, std::shared_ptr<SharedFile> file,
                                                                   struct stat status);

  // Removes every ticket of `owner`, and every expired ticket whatever its owner; the server stops
  // listening when no live ticket is left.
  void revoke(const std::string& owner);

  // The computer's private IPv4 addresses now (runs the interface listing program). Blocking: any thread.
  std::vector<std::string> addresses_now();

  // Clears the tickets, stops listening, ends every connection and waits until they have ended. The
  // service calls it in its teardown; until then, once started, the server stays ready to offer.
  boost::asio::awaitable<void> close();

  bool running() const;
  int port() const;         // the listening port; 0 while not listening
  std::string pin() const;  // empty before the first start
  std::size_t ticket_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora
