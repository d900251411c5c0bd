#pragma once
// One TLS WebSocket connection to the relay and the checks that keep it honest.
//
// Opening (name resolution, TCP, TLS, upgrade) has one overall bound. Once open, the connection is
// watched three ways so that a relay that vanished without a FIN (sleep, network change, an expired
// NAT entry) is noticed and the runtime reconnects:
//  - idle: nothing received for `idle` ends it; a WebSocket ping goes out after half that silence, so
//    a live relay always answers in time;
//  - writes: each message must be written within `write`, or the connection is cut, which also frees
//    every writer queued behind it;
//  - TCP keepalive probes, for the case where the WebSocket layer is not reading.
// Writes are never cancelled half way: a cut frame would break the connection for every phone.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/mutex.hpp"
#include "async/task_group.hpp"
#include "relay/bulk_pacing.hpp"

namespace velmora {

// Where the relay is, from its origin.
struct RelayAddress {
  std::string host;       // name or address, for resolution, SNI and the certificate check
  std::string port;
  bool host_is_ip = false;
  std::string authority;  // host[:port] for the Host header
};

// The relay origin as the runtime accepts it: an https URL without path, query, fragment or user.
// Refusals "Invalid relay origin", "TLS relay required".
RelayAddress relay_address(const std::string& origin);

struct RelayEndpoint {
  std::string host;       // name or address, for resolution, SNI and the certificate check
  std::string port;
  bool host_is_ip = false;
  std::string authority;  // host[:port] for the Host header
  std::string target;     // request target of the upgrade
  std::string bearer;     // the relay credential
};

struct RelayBounds {
  std::chrono::steady_clock::duration open = std::chrono::seconds(30);   // resolve + TCP + TLS + upgrade
  std::chrono::steady_clock::duration idle = std::chrono::seconds(40);   // silence before the end; ping at half
  std::chrono::steady_clock::duration write = std::chrono::seconds(30);  // one message
  std::chrono::steady_clock::duration close = std::chrono::seconds(5);   // closing handshake at teardown
};

// The turns of the writers of one connection: CONTROL, the lane of the runtime's own messages, goes
// first; every phone session has a lane of its own, and the lanes take turns, one message each, so no
// session's message waits behind more than one message of every other session, however much one of
// them has queued.
struct WriteTurns : AsyncMutex {
  static constexpr Lane CONTROL = FIRST;
};

class RelayConnection : public std::enable_shared_from_this<RelayConnection> {
 public:
  // Opens the connection within bounds.open. Failures: Failure "timeout" (the bound), "connect",
  // "tls", "upgrade". A cancellation of the caller ends the attempt at once.
  static boost::asio::awaitable<std::shared_ptr<RelayConnection>> open(boost::asio::any_io_executor ex,
                                                                      RelayEndpoint endpoint, RelayBounds bounds,
                                                                      std::size_t read_limit);
  ~RelayConnection();

  // The next whole text message; none when the relay closed the connection cleanly (or answered our
  // closing handshake). Failures: "timeout" (idle), "protocol" (over the read limit), "connection".
  // One reader at a time; the read is not meant to be cancelled (a cancelled read breaks the stream):
  // end it with close() or cut().
  boost::asio::awaitable<std::optional<std::string>> read();

  // Writes one text message within bounds.write, in its lane's turn (see WriteTurns); a phone session's
  // bulk message first waits while the path has enough on its way (BulkPacer). Failure "timeout"
  // when the bound ran out (the connection is then cut), "connection" otherwise. Not cancellable once
  // the write has begun.
  boost::asio::awaitable<void> write(std::string_view text, WriteTurns::Lane lane = WriteTurns::CONTROL);
  // The same with a message made only once the turn has come: what `compose` does (a Noise nonce used)
  // is done only for a message that is then written, never for one that a cancellation stops while it
  // waits. The text it returns must stay valid until the write ends. `size` is about how long it will
  // be: the pacing of bulk messages goes by it.
  using Compose = std::function<std::string_view()>;
  boost::asio::awaitable<void> write(const Compose& compose, WriteTurns::Lane lane, std::size_t size);

  // Closing handshake (1001, going away) within bounds.close, then the socket is closed. Never
  // fails; meant for teardown paths that run without cancellation.
  boost::asio::awaitable<void> close();

  // Sends a WebSocket ping and waits at most `bound` for any frame from the relay (its pong or anything
  // else the pending read takes in). False when none came; the caller decides (see cut_unanswered).
  // One check at a time. Cancellable; the ping itself then still goes out.
  boost::asio::awaitable<bool> check(std::chrono::steady_clock::duration bound);

  // Closes the TCP connection now: pending reads and writes fail, later writes are refused.
  void cut();
  // The same after a check went unanswered: the pending read fails with Failure "timeout".
  void cut_unanswered();
  bool broken() const { return broken_; }

  boost::asio::awaitable<void> pace();

  struct Parts;

 private:
  RelayConnection(std::unique_ptr<Parts> parts, RelayBounds bounds, std::size_t read_limit);
  static boost::asio::awaitable<void> ping(std::shared_ptr<RelayConnection> self);
  std::unique_ptr<Parts> parts_;
  RelayBounds bounds_;
  std::size_t read_limit_;
  WriteTurns write_lock_;
  BulkPacer pacer_;
  bool broken_ = false;
  bool write_timed_out_ = false;  // the write bound cut the connection
  bool unanswered_ = false;       // a check cut the connection
  TaskGroup pings_;               // the pings of checks, each waiting its turn to write
};

}  // namespace velmora
