#include "relay/relay_runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <algorithm>
#include <cmath>
#include <deque>

#include "async/aborted.hpp"
#include "async/event.hpp"
#include "async/queue.hpp"
#include "async/task_group.hpp"
#include "async/waiter.hpp"
#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/json_members.hpp"
#include "relay/pairing_conversation.hpp"
#include "relay/relay_dispatch.hpp"
#include "relay/relay_peer.hpp"

namespace velmora {

namespace asio = boost::asio;
namespace bj = boost::json;
using json::string_or_empty;
using asio::awaitable;
using asio::use_awaitable;

namespace {

constexpr const char* RELAY_DISCONNECTED = "Relay disconnected";
constexpr const char* OUTCOME_UNCONFIRMED = "Relay disconnected; outcome unconfirmed";

// Received relay messages waiting, in order, for handle(). The reader goes on while a message is
// handled, so a read stays pending: Beast counts time without one as the relay's silence, and a slow
// handle() (a write queued behind others) would otherwise cut a relay that is alive. Past INBOX_BYTES
// the reader waits for room. The queue closes when the reader ends, when a peer's background step
// fails, or when the handler has ended (the reader then takes no more).
constexpr std::size_t INBOX_BYTES = 2 * Runtime::READ_LIMIT;
struct Inbox {
  explicit Inbox(const asio::any_io_executor& ex)
      : messages(ex, INBOX_BYTES, [](const std::string& text) { return text.size(); }) {}
  Queue<std::string> messages;
  bool handling = false;       // handle() is under way
  bool fatal = false;          // a peer's background step failed: the connection ends with `failure`
  std::exception_ptr failure;  // why, unless the relay closed cleanly
};

awaitable<void> receive_into(std::shared_ptr<RelayConnection> connection, std::shared_ptr<Inbox> inbox) {
  while (!inbox->messages.closed()) {
    auto text = co_await connection->read();
    if (!text) co_return;  // closed cleanly
    if (!co_await inbox->messages.push(std::move(*text))) co_return;
  }
}


// Takes in every cancellation without passing it on, remembering that one came: a clean-up that
// must finish runs under it, and the caller then learns whether it was asked to stop meanwhile.
// Trivially destructible on purpose: with a filter that owns a shared_ptr, Boost 1.81 destroyed the
// filter's copy twice when the coroutine's cancellation handlers were torn down (ASan).
struct Remember {
  bool* stop;
  asio::cancellation_type_t operator()(asio::cancellation_type_t type) const {
    if (type != asio::cancellation_type::none) *stop = true;
    return asio::cancellation_type::none;
  }
};

}  // namespace

// ---- Runtime ----

Runtime::Runtime(RelayHost& state, Pairings& pairings, std::string origin, PhoneRouter router)
    : Runtime(state, pairings, std::move(origin), std::move(router), RelayTimings{}) {}

Runtime::Runtime(RelayHost& state, Pairings& pairings, std::string origin, PhoneRouter router, RelayTimings timings)
    : state_(state),
      pairings_(pairings),
      router_(std::move(router)),
      timings_(std::move(timings)),
      backoff_(timings_.reconnect, timings_.backoff_ceiling, timings_.jitter ? timings_.jitter : system_jitter()) {
  address_ = relay_address(origin);
  origin_ = origin;
  if (!origin_.empty() && origin_.back() == '/') origin_.pop_back();
}

Runtime::~Runtime() = default;

void Runtime::note_heard() {
  // At most once a second: the status record tells the age in seconds, and a busy relay sends many.
  double now = timings_.wall_clock();
  if (now - heard_at_ < 1.0) return;
  heard_at_ = now;
  bj::object heard;
  heard["relayHeardAt"] = now;
  state_.update_status(heard);
}

std::shared_ptr<const bj::object> Runtime::identity() const { return pairings_.identity(); }

bool Runtime::connected() const { return connected_; }

void Runtime::step_failed(const std::shared_ptr<Peer>& peer, std::exception_ptr failure) {
  switch (outcome_of(failure).source) {
    case Outcome::Source::aborted:
      return;  // the connection or the peer is ending
    case Outcome::Source::refusal:
      peer->cancel();
      close_at_relay(peer->id());
      return;
    default:
      if (fail_serving_) fail_serving_(std::move(failure));
  }
}

void Runtime::spawn_background(awaitable<void> task) { spawn(std::move(task), nullptr); }

std::shared_ptr<TaskGroup::Task> Runtime::spawn(awaitable<void> task, TaskGroup::End on_end) {
  return tasks_ ? tasks_->spawn(std::move(task), std::move(on_end)) : nullptr;
}

void Runtime::note_error(std::string_view name) {
  bj::object changes;
  changes["relayError"] = name;
  state_.update_status(changes);
}

awaitable<void> Runtime::route(PhoneLink& link, std::filesystem::path desktop) {
  return router_(link, std::move(desktop));
}

void Runtime::close_at_relay(const std::string& id) {
  bj::object close_message;
  close_message["type"] = "close";
  close_message["id"] = id;
  spawn_background([](Runtime& runtime, bj::object message) -> awaitable<void> {
    co_await runtime.send(message);
  }(*this, std::move(close_message)));
}

awaitable<void> Runtime::expire(std::shared_ptr<Peer> peer) {
  peers_.forget(*peer);
  peer->cancel();
  bj::object close_message;
  close_message["type"] = "close";
  close_message["id"] = peer->id();
  co_await send(close_message);
}

awaitable<void> Runtime::run() {
  loop_ = co_await asio::this_coro::executor;
  if (!tasks_) tasks_ = std::make_unique<TaskGroup>(*loop_);
  if (!serving_) serving_ = std::make_unique<TaskGroup>(*loop_);
  if (!changed_) changed_ = std::make_unique<Event>(*loop_);
  for (;;) {
    std::exception_ptr failure;
    try {
      co_await connect_and_serve();
    } catch (...) {
      failure = std::current_exception();
    }
    stop_asked_ = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    bool* stop = &stop_asked_;
    if (failure && !*stop) {
      bj::object changes;
      changes["relayError"] = relay_error_name(outcome_of(failure));
      state_.update_status(changes);
    }
    // The clean-up runs to its end whatever arrives meanwhile; a stop asked for during it is kept.
    co_await asio::this_coro::reset_cancellation_state(Remember{stop});
    co_await clean_up();
    if (*stop) co_return;
    co_await asio::this_coro::reset_cancellation_state();
    if (!co_await pause()) co_return;  // cancelled while pausing
  }
}

awaitable<bool> Runtime::pause() {
  auto until = std::chrono::steady_clock::now() + backoff_.next();
  while (std::chrono::steady_clock::now() < until) {
    changed_->reset();  // only a change during the pause wakes it
    bool changed = false;
    try {
      changed = co_await changed_->wait_for(until - std::chrono::steady_clock::now());
    } catch (const boost::system::system_error&) {
      co_return false;  // cancelled
    }
    if (!changed) break;
    if (backoff_.immediate()) {
      backoff_.next();  // the immediate attempt the change asked for: this one
      break;
    }
  }
  co_return true;
}

void Runtime::network_changed() {
  if (!loop_) return;
  if (!socket_) {
    backoff_.reset();
    if (changed_) changed_->set();
    return;
  }
  if (checking_ || !tasks_) return;
  checking_ = true;
  if (!tasks_->spawn(check(socket_))) checking_ = false;  // the connection is ending anyway
}

awaitable<void> Runtime::check(std::shared_ptr<RelayConnection> connection) {
  struct Done {
    bool& checking;
    ~Done() { checking = false; }
  } done{checking_};
  bool answered = co_await connection->check(timings_.check);
  if (answered || socket_ != connection) co_return;
  // Reconnect at once: the silence is the old path's, not the relay's.
  backoff_.reset();
  connection->cut_unanswered();
}

awaitable<void> Runtime::connect_and_serve() {
  tasks_->open();
  RelayEndpoint endpoint;
  endpoint.host = address_.host;
  endpoint.port = address_.port;
  endpoint.host_is_ip = address_.host_is_ip;
  endpoint.authority = address_.authority;
  endpoint.target = "/v2/hosts/" + string_or_empty(*identity(), "hostId") + "/connect";
  endpoint.bearer = string_or_empty(*identity(), "relayCredential");
  auto connection = co_await RelayConnection::open(*loop_, std::move(endpoint), timings_.bounds, READ_LIMIT);

  socket_ = connection;
  connected_ = true;
  backoff_.connected();
  bj::object ready;
  ready["relayReady"] = true;
  state_.update_status(ready);
  note_heard();
  // The receive loop is a task of its own that is never cancelled (a cancelled read breaks the
  // WebSocket): a cancellation of run() ends it with a closing handshake in clean_up().
  serve_failure_ = nullptr;
  serving_->spawn(serve(connection), [this](std::exception_ptr e, bool) { serve_failure_ = e; });
  co_await serving_->wait();
  if (serve_failure_) std::rethrow_exception(std::exchange(serve_failure_, nullptr));
}

awaitable<void> Runtime::serve(std::shared_ptr<RelayConnection> connection) {
  // The reader belongs to the connection's tasks: when the handler fails, the clean-up's cut ends its
  // read and the clean-up waits for it.
  auto inbox = std::make_shared<Inbox>(*loop_);
  tasks_->spawn(receive_into(connection, inbox), [inbox, connection](std::exception_ptr e, bool) {
    // A failed read while a message is being handled ends the connection now, so a handler waiting on a
    // write does not outlive it; otherwise the handler reports the failure first and the clean-up cuts.
    if (e && inbox->handling) connection->cut();
    if (!inbox->fatal) inbox->failure = e;
    inbox->messages.close();
  });
  fail_serving_ = [inbox](std::exception_ptr failure) {
    if (inbox->fatal) return;
    inbox->fatal = true;
    inbox->failure = std::move(failure);
    inbox->messages.close();
  };
  struct StopReader {
    Runtime& runtime;
    Inbox& inbox;
    ~StopReader() {
      runtime.fail_serving_ = nullptr;
      inbox.messages.close();
    }
  } stop_reader{*this, *inbox};
  auto revoked_ids = identity()->if_contains("revoked");
  if (revoked_ids && revoked_ids->is_array()) {
    for (const auto& id : revoked_ids->get_array()) {
      if (!id.is_string()) continue;
      bj::object revoke_message;
      revoke_message["type"] = "revoke";
      revoke_message["deviceId"] = id.get_string();
      co_await send(revoke_message);
    }
  }
  for (;;) {
    // What arrived before the reader's end is handled first, in order; a fatal step ends it at once.
    auto text = co_await inbox->messages.pop();
    if (!text || inbox->fatal) break;
    note_heard();
    inbox->handling = true;
    co_await handle(*text);
    inbox->handling = false;
  }
  if (inbox->failure) std::rethrow_exception(inbox->failure);
}

awaitable<void> Runtime::handle(const std::string& text) {
  RelayMessage message = read_relay_message(text);
  switch (message.kind) {
    case RelayMessage::Kind::open:
      co_await open_peer(message.body);
      break;
    case RelayMessage::Kind::data:
      co_await data_for_peer(message.id, message.body);
      break;
    case RelayMessage::Kind::close:
      if (auto peer = peers_.take(message.id)) peer->cancel();
      break;
    case RelayMessage::Kind::reply:
      resolve(message.type, message.key);
      break;
    case RelayMessage::Kind::ignored:
      break;
  }
}

awaitable<void> Runtime::open_peer(const bj::object& message) {
  std::string peer_id(message.at("id").get_string());
  PeerOpen open(message);
  std::shared_ptr<Peer> peer;
  try {
    PeerHost& host = *this;
    if (!peers_.refusal(peer_id, open.role))
      peer = std::make_shared<Peer>(host, *loop_, peer_id, ++lanes_, std::move(open));
  } catch (const Refusal&) {
  }
  if (!peer) {
    bj::object close_message;
    close_message["type"] = "close";
    close_message["id"] = peer_id;
    co_await send(close_message);
    co_return;
  }
  auto admitted = peers_.admit(peer);
  // The relay reused a live id: the earlier phone connection is over.
  if (admitted.replaced) admitted.replaced->cancel();
  for (auto& older : admitted.unfinished) {
    older->cancel();
    close_at_relay(older->id());
  }
  peer->start_handshake_deadline(timings_.handshake);
}

awaitable<void> Runtime::data_for_peer(const std::string& id, const bj::object& message) {
  auto peer = peers_.find(id);
  if (!peer) co_return;
  bool refused = false;
  try {
    co_await peer->frame(message);
  } catch (const Refusal&) {
    refused = true;
  }
  if (!refused) co_return;
  peer->cancel();
  bj::object close_message;
  close_message["type"] = "close";
  close_message["id"] = id;
  co_await send(close_message);
}

void Runtime::resolve(const std::string& type, const std::string& key) {
  if (auto waiter = waiters_.answered(type, key)) waiter->answer();
}

awaitable<void> Runtime::clean_up() {
  auto connection = std::move(socket_);
  socket_.reset();
  connected_ = false;
  bj::object changes;
  changes["relayReady"] = false;
  state_.update_status(changes);
  if (connection) {
    // A receive loop still running means we end the connection: with a closing handshake, which
    // also ends its read. Then the socket goes, which frees any writer still waiting on the relay.
    if (!serving_->empty()) co_await connection->close();
    connection->cut();
  }
  co_await serving_->join();
  // Every phone session ends before anything else of the connection.
  for (auto& peer : peers_.take_all()) peer->cancel();
  tasks_->close();
  tasks_->cancel();
  co_await tasks_->join();
  for (auto& waiter : waiters_.take_all()) waiter->fail(std::make_exception_ptr(Refusal(OUTCOME_UNCONFIRMED)));
}

awaitable<void> Runtime::send(const bj::object& value) { co_await send_text(json::write(value)); }

awaitable<void> Runtime::send_text(const std::string& text, WriteTurns::Lane lane) {
  auto connection = socket_;
  if (!connection) throw Refusal(RELAY_DISCONNECTED);
  co_await connection->write(text, lane);
}

awaitable<void> Runtime::send_composed(const RelayConnection::Compose& compose, WriteTurns::Lane lane,
                                       std::size_t size) {
  auto connection = socket_;
  if (!connection) throw Refusal(RELAY_DISCONNECTED);
  co_await connection->write(compose, lane, size);
}

awaitable<void> Runtime::control(const bj::object& value, std::string type, std::string key) {
  auto ex = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(ex);
  Waiters::Key entry{std::move(type), std::move(key)};
  waiters_.add(entry, waiter);
  std::exception_ptr failure;
  try {
    try {
      co_await send(value);
    } catch (const Failure&) {
      // The connection died while the request was being written: it may have reached the relay.
      throw Refusal(OUTCOME_UNCONFIRMED);
    }
    // The reply may already be here (or the connection's end may have failed the waiter): that
    // outcome stands without waiting.
    if (!co_await waiter->wait_for(timings_.reply)) throw Failure(FailureKind::timeout, "Relay reply timed out");
  } catch (...) {
    failure = std::current_exception();
  }
  waiters_.remove(entry, waiter);
  if (failure) std::rethrow_exception(failure);
}

awaitable<bj::object> Runtime::begin() {
  if (!connected() || !state_.desktop_endpoint()) throw Refusal("Desktop or relay disconnected");
  bj::object offer = co_await pairings_.begin_pairing(timings_.wall_clock());
  bj::object request;
  request["type"] = "offer";
  request["pairingId"] = offer.at("pairingId");
  request["capabilityHash"] = sha256_hex(std::string(offer.at("capability").get_string()));
  request["expiresAt"] = static_cast<std::int64_t>(std::trunc(pairing_record_expiry(offer) * 1000));
  std::string type = "offered";
  std::string key(offer.at("pairingId").get_string());
  co_await control(request, type, key);
  co_return offer;
}

awaitable<bj::object> Runtime::approve(std::string pairing_id) {
  auto peer = peers_.newest_live(pairing_id);
  if (!peer) throw Refusal("Phone disconnected");
  // A confirmation the phone sent is decided first, though its write may take a while.
  co_await pairings_.settled();
  {
    auto* record = pairings_.record(pairing_id);
    auto* ready = record && record->is_object() ? record->get_object().if_contains("phoneReady") : nullptr;
    if (!ready || !ready->is_bool() || !ready->get_bool())
      throw Refusal("Phone identity persistence not confirmed");
  }
  std::string key = peer->remote_hex();
  bj::object device = co_await pairings_.approve(pairing_id, std::move(key), timings_.wall_clock());
  co_await finish_approval(peer, device, false);
  bj::object result;
  result["approved"] = true;
  co_return result;
}

awaitable<void> Runtime::finish_approval(std::shared_ptr<Peer> peer, bj::object device, bool from_job) {
  std::string device_id = string_or_empty(device, "id");
  bool listed = false;
  {
    auto identity = this->identity();
    if (auto* devices = identity->if_contains("devices"); devices && devices->is_object()) {
      if (auto* d = devices->get_object().if_contains(device_id); d && d->is_object())
        listed = !peer->remote_hex().empty() && string_or_empty(d->get_object(), "publicKey") == peer->remote_hex();
    }
  }
  if (!listed) throw Refusal("Device authorization unavailable");
  bj::object request;
  request["type"] = "authorize";
  request["id"] = peer->id();
  request["deviceId"] = device_id;
  request["credentialHash"] = sha256_hex(string_or_empty(device, "credential"));
  std::string type = "authorized";
  std::string key = peer->id();
  co_await control(request, type, key);
  bj::object approved;
  approved["type"] = "approved";
  approved["deviceId"] = device_id;
  approved["credential"] = string_or_empty(device, "credential");
  std::string text = json::spaced(approved);
  co_await peer->send_message(text);
  peer->set_role(PeerRole::approved);
  if (!from_job) peer->cancel_job();
}

awaitable<bj::object> Runtime::reject(std::string pairing_id) {
  co_await pairings_.reject(pairing_id);
  bj::object request;
  request["type"] = "reject";
  request["pairingId"] = pairing_id;
  co_await send(request);
  bj::object result;
  result["rejected"] = true;
  co_return result;
}

awaitable<bj::object> Runtime::revoke(std::string device_id) {
  co_await pairings_.revoke(device_id);
  for (const auto& peer : peers_.of_device(device_id)) peer->cancel();
  if (connected()) {
    bj::object request;
    request["type"] = "revoke";
    request["deviceId"] = device_id;
    std::string type = "revoked";
    co_await control(request, type, device_id);
  }
  bj::object result;
  result["revoked"] = true;
  co_return result;
}

awaitable<void> Runtime::close_peers() {
  // In the order the relay opened them.
  auto peers = peers_.in_order();
  for (auto& peer : peers) peer->cancel();
  for (auto& peer : peers) {
    if (!connected()) break;
    try {
      co_await peer->close(1013, "Desktop disconnected");
    } catch (const Refusal&) {
      break;  // the relay connection ended meanwhile; its end closes every phone connection
    } catch (const Failure&) {
      break;
    }
  }
  // Only the peers taken above: an "open" handled meanwhile is a new phone connection.
  for (const auto& peer : peers) peers_.forget(*peer);
}

}  // namespace velmora
