#pragma once
// One phone connection carried by the relay (internal to the relay runtime).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/event.hpp"
#include "async/mutex.hpp"
#include "async/queue.hpp"
#include "async/task_group.hpp"
#include "common/errors.hpp"
#include "common/phone_link.hpp"
#include "relay/pairing_conversation.hpp"
#include "relay/relay_connection.hpp"
#include "relay/peer_host.hpp"
#include "relay/relay_core.hpp"
#include "relay/secure_channel.hpp"
#include "relay/secure_messages.hpp"

namespace velmora {


// The short name of how a relay task failed, for relayError.
std::string_view relay_error_name(const Outcome& outcome);

// What a peer keeps of the relay's "open": the members it uses, not the message (up to a mebibyte).
struct PeerOpen {
  explicit PeerOpen(const boost::json::object& open);
  PeerRole role;
  std::string device_id;
  std::string pairing_id;
  std::optional<bool> resume;
};

class Peer final : public PhoneLink, public std::enable_shared_from_this<Peer> {
 public:
  static constexpr std::size_t QUEUE = 8;  // received messages waiting for the router
  // Largest message of the pairing conversation: its messages are a few hundred bytes, and a phone
  // that has shown nothing but a relay's word must not make the host hold more before any check.
  static constexpr std::size_t PAIRING_MESSAGE_LIMIT = 4096;

  // Refusals: "Device revoked", "Pairing unavailable" (a pairing role for a pairing id the registry
  // does not hold open), "Desktop instance unconfirmed", "Remote identity required".
  // `lane`: its turns on the relay connection, larger than every earlier peer's.
  Peer(PeerHost& host, const boost::asio::any_io_executor& ex, std::string id, WriteTurns::Lane lane, PeerOpen open);

  const std::string& id() const { return id_; }
  PeerRole role() const { return open_.role; }
  const std::string& pairing_id() const { return open_.pairing_id; }
  // Its turn number: later peers have larger ones.
  WriteTurns::Lane sequence() const { return lane_; }
  bool ready() const { return channel_->ready(); }
  // Ready and not cancelled: a peer that can still take part in the pairing.
  bool live() const { return !cancelled_ && channel_->ready(); }
  bool cancelled() const { return cancelled_; }
  std::string remote_hex() const;

  // Handles one relay "data" message. Refusals and malformed content end this phone's connection;
  // other failures end the relay connection.
  boost::asio::awaitable<void> frame(const boost::json::object& message);

  // PhoneLink: the next message from the phone; never ends by itself.
  boost::asio::awaitable<std::optional<std::string>> receive() override;
  // PhoneLink: one message to the phone, all its frames together.
  boost::asio::awaitable<void> send(std::string text) override;
  boost::asio::awaitable<void> send_message(std::string_view message);
  // PhoneLink: asks the relay to end this connection; code and reason stay local.
  boost::asio::awaitable<void> close(int code, std::string reason) override;
  // PhoneLink: the relay's deviceId for a device connection.
  std::string device_id() const override;

  // Cancels the job and shuts the channel; nothing is sent. No job starts afterwards.
  void cancel();
  void cancel_job();
  void set_role(PeerRole role) { open_.role = role; }

  // Ends the peer unless its handshake is complete within `bound` (see PeerHost::expire).
  void start_handshake_deadline(std::chrono::steady_clock::duration bound);

  // Starts the phone session router for the ready device channel.
  void start_rpc();
  // The job a resumed, approved pairing runs.
  void start_approval_finish(boost::json::object device);

 private:
  void start_job(boost::asio::awaitable<void> body, TaskGroup::End on_end);
  // One Noise message to the phone as a relay "data" message, made once the write's turn has come
  // (see RelayConnection::Compose); `size` is about how many bytes it will carry.
  using NoiseCompose = std::function<std::string_view()>;
  boost::asio::awaitable<void> send_noise(const NoiseCompose& noise_message, std::size_t size);
  // A message to the phone was cut: the channel is shut and the relay asked to end the connection.
  void end_session();
  boost::asio::awaitable<void> pairing_step(const std::string& text);
  boost::asio::awaitable<void> send_pairing_pending(const std::string& credential);
  static boost::asio::awaitable<void> recovery_step(std::shared_ptr<Peer> self, std::string credential);
  // First contact: the claim written, then the recovery step.
  static boost::asio::awaitable<void> claim_step(std::shared_ptr<Peer> self, std::string pairing_id,
                                                 PairingDecision decision, PairingTurn turn);
  // The phone's confirmation written.
  static boost::asio::awaitable<void> confirm_step(std::shared_ptr<Peer> self, std::string pairing_id);
  void start_expiry(double expires_at);

  PeerHost& host_;
  boost::asio::any_io_executor ex_;
  std::string id_;
  std::string id_json_;  // the id as a JSON string, for the "data" messages
  WriteTurns::Lane lane_;  // this phone's turns on the relay connection
  PeerOpen open_;
  std::optional<SecureChannel> channel_;
  Messages messages_;
  std::string plain_;
  Queue<std::string> incoming_;  // never closed: a session ends by its cancellation
  AsyncMutex send_lock_;
  std::shared_ptr<TaskGroup::Task> job_;
  std::shared_ptr<TaskGroup::Task> handshake_deadline_;
  bool job_started_ = false;  // one pairing request per connection
  bool ready_confirmed_ = false;  // one "pairingReady" per connection
  bool cancelled_ = false;
};

}  // namespace velmora
