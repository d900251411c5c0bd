#pragma once
// The host's one outbound connection to the relay server and the phone connections it carries.
//
// `Runtime` keeps the TLS WebSocket to the relay, reconnecting after a pause, multiplexes the phone
// connections (peers) that the relay opens over it, and carries out the owner's pairing actions. Every
// member function runs on the runtime's one executor (the service's event loop): the receive loop, the
// peers' jobs and the console actions handed over to it. The secret store is never called from here:
// the pairing registry writes it on its own thread.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/phone_link.hpp"
#include "identity/device_store.hpp"
#include "identity/pairing.hpp"
#include "relay/reconnect_backoff.hpp"
#include "relay/relay_connection.hpp"
#include "relay/peer_host.hpp"
#include "relay/relay_core.hpp"

namespace velmora {

// What the runtime needs of the host state.
class RelayHost {
 public:
  virtual ~RelayHost() = default;
  // The socket path of the confirmed desktop app server; none while no instance is confirmed.
  virtual std::optional<std::filesystem::path> desktop_endpoint() const = 0;
  // Sets members of the status record (relayReady, relayError).
  virtual void update_status(const boost::json::object& changes) = 0;
};

// Starts the phone session for a ready device channel: the phone link and the desktop socket path.
using PhoneRouter = std::function<boost::asio::awaitable<void>(PhoneLink&, std::filesystem::path)>;

struct RelayTimings {
  std::chrono::steady_clock::duration reconnect = std::chrono::seconds(3);  // first pauses between connections
  std::chrono::steady_clock::duration backoff_ceiling = std::chrono::seconds(60);  // longest pause
  std::function<double()> jitter;  // uniform in [0, 1) for the backoff; none: seeded from the system
  std::chrono::steady_clock::duration check = std::chrono::seconds(3);  // answer to a ping after a change
  std::chrono::steady_clock::duration reply = std::chrono::seconds(10);     // wait for a control reply
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(10);  // an opened phone's handshake
  std::function<double()> wall_clock = wall_seconds;                        // pairing expiry
  RelayBounds bounds;  // opening, silence, writes and the closing handshake of the relay connection
};

class Event;
class Waiter;

class Runtime final : private PeerHost {
 public:
  static constexpr std::size_t READ_LIMIT = 1048576;  // bytes of one incoming relay message
  using Peers = PeerTable<Peer>;
  static constexpr std::size_t PAIRING_PEERS = Peers::PAIRING_PEERS;
  static constexpr std::size_t HANDSHAKING_PEERS = Peers::HANDSHAKING_PEERS;
  static constexpr std::size_t CLOSED_PEERS = Peers::CLOSED_PEERS;

  // Validates the origin (refusals "Invalid relay origin", "TLS relay required"). The identity is the
  // registry's.
  Runtime(RelayHost& state, Pairings& pairings, std::string origin, PhoneRouter router);
  Runtime(RelayHost& state, Pairings& pairings, std::string origin, PhoneRouter router, RelayTimings timings);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The connection loop, until cancelled. Cancellation ends the current connection (peers cancelled and
  // waited for, waiters failed) and returns without the reconnect pause.
  boost::asio::awaitable<void> run();

  // Console actions. Refusals carry the owner's message; registry refusals pass through unchanged.
  boost::asio::awaitable<boost::json::object> begin();                            // the pairing offer
  boost::asio::awaitable<boost::json::object> approve(std::string pairing_id);   // {"approved": true}
  boost::asio::awaitable<boost::json::object> reject(std::string pairing_id);    // {"rejected": true}
  boost::asio::awaitable<boost::json::object> revoke(std::string device_id);     // {"revoked": true}

  // The confirmed desktop changed: every peer is cancelled; while connected each is closed at the relay,
  // waiting for the send; the peer table is emptied.
  boost::asio::awaitable<void> close_peers();

  // The network changed or the machine woke (already settled by the caller). While connected, the
  // relay is pinged and the connection cut if nothing answers within timings.check; while not, the
  // pause ends and the next attempt goes at once. Either way the backoff starts over.
  void network_changed();

  // The identity record as the store last confirmed it (the registry's), replaced as a whole by each
  // approval and revocation.
  std::shared_ptr<const boost::json::object> identity() const override;
  Pairings& pairings() override { return pairings_; }
  // The validated origin without a trailing "/".
  const std::string& origin() const { return origin_; }
  // True while the relay connection is open.
  bool connected() const override;

  // Phone connections in the table, for the status and tests.
  std::size_t peer_count() const { return peers_.size(); }

 private:
  using Waiters = ReplyWaiters<Waiter>;

  boost::asio::awaitable<void> connect_and_serve();
  // The receive loop of one connection: the revoked ids, then every message in turn.
  boost::asio::awaitable<void> serve(std::shared_ptr<RelayConnection> connection);
  boost::asio::awaitable<void> handle(const std::string& text);
  boost::asio::awaitable<void> open_peer(const boost::json::object& message);
  boost::asio::awaitable<void> data_for_peer(const std::string& id, const boost::json::object& message);
  // Ends the connection's state; runs to its end whatever cancellation arrives.
  boost::asio::awaitable<void> clean_up();

  // Sends one compact JSON message; refusal "Relay disconnected" without a connection.
  boost::asio::awaitable<void> send(const boost::json::object& value) override;
  boost::asio::awaitable<void> send_text(const std::string& text, WriteTurns::Lane lane = WriteTurns::CONTROL);
  boost::asio::awaitable<void> send_composed(const RelayConnection::Compose& compose, WriteTurns::Lane lane,
                                             std::size_t size) override;
  // Sends and waits for the reply (type, key) at most timings.reply; Failure "timeout", or the
  // refusal "Relay disconnected; outcome unconfirmed" when the connection ends first.
  boost::asio::awaitable<void> control(const boost::json::object& value, std::string type, std::string key) override;
  // Authorizes an approved device at the relay and hands the phone its credential.
  boost::asio::awaitable<void> finish_approval(std::shared_ptr<Peer> peer, boost::json::object device,
                                               bool from_job) override;
  // Records in the status record (relayHeardAt, wall-clock seconds) that the relay just spoke.
  void note_heard();
  // A peer's background step (a registry write) ended with `failure`: a refusal ends that phone's
  // connection, any other failure the relay connection, as they would while handling its data.
  void step_failed(const std::shared_ptr<Peer>& peer, std::exception_ptr failure) override;
  // The check after a network change: cuts the connection when the relay stays silent.
  boost::asio::awaitable<void> check(std::shared_ptr<RelayConnection> connection);
  // The pause before the next attempt; ends early on a network change. False when cancelled.
  boost::asio::awaitable<bool> pause();
  // Runs a task that refers to this runtime as a member of the connection's task group; dropped
  // when the connection is ending.
  void spawn_background(boost::asio::awaitable<void> task);
  // PeerHost: the rest of what a peer asks of the runtime.
  double wall_clock() const override { return timings_.wall_clock(); }
  std::optional<std::filesystem::path> desktop_endpoint() const override { return state_.desktop_endpoint(); }
  void note_error(std::string_view name) override;
  std::shared_ptr<TaskGroup::Task> spawn(boost::asio::awaitable<void> task, TaskGroup::End on_end) override;
  boost::asio::awaitable<void> route(PhoneLink& link, std::filesystem::path desktop) override;
  void resolve(const std::string& type, const std::string& key);
  // A peer whose handshake ran out of time: out of the table, cancelled, closed at the relay.
  boost::asio::awaitable<void> expire(std::shared_ptr<Peer> peer) override;
  void close_at_relay(const std::string& id);

  RelayHost& state_;
  Pairings& pairings_;
  std::string origin_;
  RelayAddress address_;  // where the origin is
  PhoneRouter router_;
  RelayTimings timings_;

  std::optional<boost::asio::any_io_executor> loop_;
  Peers peers_;
  std::shared_ptr<RelayConnection> socket_;
  Waiters waiters_;  // control requests waiting for their replies
  bool connected_ = false;  // loop only, like the rest
  // Every task of a connection that refers to this runtime (peer jobs, recovery steps, closes): the
  // end of the connection cancels them and waits for all. Created by run().
  std::unique_ptr<TaskGroup> tasks_;
  std::unique_ptr<TaskGroup> serving_;  // the receive loop, never cancelled: a closing handshake ends it
  std::exception_ptr serve_failure_;
  // Ends the current connection's receive loop with a failure; set while one runs.
  std::function<void(std::exception_ptr)> fail_serving_;
  bool stop_asked_ = false;  // run() was asked to stop during a clean-up (see Remember)
  ReconnectBackoff backoff_;
  std::unique_ptr<Event> changed_;  // wakes the pause on a network change
  bool checking_ = false;            // a check of the connection is under way
  WriteTurns::Lane lanes_ = WriteTurns::CONTROL;  // the last write lane handed to a peer
  double heard_at_ = 0;  // when relayHeardAt was last written
};

}  // namespace velmora
