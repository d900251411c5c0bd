#pragma once
// What a phone connection (Peer) needs of the relay runtime that carries it.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/task_group.hpp"
#include "common/phone_link.hpp"
#include "identity/pairing.hpp"
#include "relay/relay_connection.hpp"

namespace velmora {

class Peer;

// What a peer needs of the runtime that carries it: the registry and the desktop's socket, the relay
// connection's writes and tasks, and the runtime's part in its steps.
class PeerHost {
 public:
  virtual std::shared_ptr<const boost::json::object> identity() const = 0;
  virtual Pairings& pairings() = 0;
  virtual double wall_clock() const = 0;  // pairing expiry
  virtual std::optional<std::filesystem::path> desktop_endpoint() const = 0;
  virtual bool connected() const = 0;
  // Records relayError: how a phone session ended.
  virtual void note_error(std::string_view name) = 0;
  // A task of the relay connection, cancelled and waited for at its end; none once it is ending.
  virtual std::shared_ptr<TaskGroup::Task> spawn(boost::asio::awaitable<void> task, TaskGroup::End on_end) = 0;
  // Writes to the relay; refusal "Relay disconnected" without a connection.
  virtual boost::asio::awaitable<void> send(const boost::json::object& value) = 0;
  virtual boost::asio::awaitable<void> send_composed(const RelayConnection::Compose& compose, WriteTurns::Lane lane,
                                                     std::size_t size) = 0;
  // Sends and waits for the relay's reply (type, key).
  virtual boost::asio::awaitable<void> control(const boost::json::object& value, std::string type,
                                               std::string key) = 0;
  // The phone session router for a ready device channel.
  virtual boost::asio::awaitable<void> route(PhoneLink& link, std::filesystem::path desktop) = 0;
  // A background step of `peer` failed: a refusal ends that phone's connection, anything else the relay's.
  virtual void step_failed(const std::shared_ptr<Peer>& peer, std::exception_ptr failure) = 0;
  // Authorizes an approved device at the relay and hands the phone its credential.
  virtual boost::asio::awaitable<void> finish_approval(std::shared_ptr<Peer> peer, boost::json::object device,
                                                       bool from_job) = 0;
  // The peer's handshake ran out of time.
  virtual boost::asio::awaitable<void> expire(std::shared_ptr<Peer> peer) = 0;

 protected:
  ~PeerHost() = default;
};

}  // namespace velmora
