#include "relay/relay_peer.hpp"

#include <openssl/crypto.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/json_members.hpp"
#include "relay/pairing_conversation.hpp"

namespace velmora {

namespace asio = boost::asio;
namespace bj = boost::json;
using json::string_member;
using json::string_or_empty;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// Takes the hex text by value and clears it, and moves the decoded bytes out rather than copying
// them: for the identity's private key no stray copy is left in freed memory.
std::string raw_key(std::string hex) {
  auto raw = from_hex(hex);
  OPENSSL_cleanse(hex.data(), hex.size());
  if (!raw) throw Failure(FailureKind::keychain, "Keychain identity key is malformed");
  return std::move(*raw);
}

}  // namespace

std::string_view relay_error_name(const Outcome& outcome) {
  switch (outcome.source) {
    case Outcome::Source::failure:
      return to_string(outcome.kind);
    case Outcome::Source::refusal:
      return "refusal";
    case Outcome::Source::aborted:
    case Outcome::Source::asio_error:
      return "connection";
    default:
      return "internal";
  }
}

PeerOpen::PeerOpen(const bj::object& open)
    : role(peer_role_from_wire(string_or_empty(open, "role"))),
      device_id(string_or_empty(open, "deviceId")),
      pairing_id(string_or_empty(open, "pairingId")) {
  if (auto* r = open.if_contains("resume"); r && r->is_bool()) resume = r->get_bool();
}

Peer::Peer(PeerHost& host, const asio::any_io_executor& ex, std::string id, WriteTurns::Lane lane, PeerOpen open)
    : host_(host),
      ex_(ex),
      id_(std::move(id)),
      id_json_(json::write(bj::string(id_))),
      lane_(lane),
      open_(std::move(open)),
      incoming_(ex, QUEUE) {
  auto identity = host_.identity();
  const bj::object* device = nullptr;
  if (auto* devices = identity->if_contains("devices"); devices && devices->is_object()) {
    if (auto* d = devices->get_object().if_contains(open_.device_id); d && d->is_object()) device = &d->get_object();
  }
  PeerRole r = role();
  if (r == PeerRole::device && !device) throw Refusal("Device revoked");
  if (r == PeerRole::pairing) {
    // Refused before any handshake work, and its messages are held to the conversation's size.
    auto* record = host_.pairings().record(open_.pairing_id);
    if (!pairing_held(record, host_.wall_clock())) throw Refusal("Pairing unavailable");
    messages_ = Messages(monotonic_seconds, PAIRING_MESSAGE_LIMIT);
  }
  if (!host_.desktop_endpoint()) throw Refusal("Desktop instance unconfirmed");
  std::optional<std::string> expected;
  if (device) expected = raw_key(string_or_empty(*device, "publicKey"));
  std::string private_key = raw_key(string_or_empty(*identity, "privateKey"));
  try {
    auto pattern = r == PeerRole::pairing ? noise::Pattern::XX : noise::Pattern::IK;
    channel_.emplace(pattern, false, private_key, std::move(expected));
  } catch (...) {
    OPENSSL_cleanse(private_key.data(), private_key.size());
    throw;
  }
  OPENSSL_cleanse(private_key.data(), private_key.size());
}

// Only a device session names its device: a pairing's open may carry any id.
std::string Peer::device_id() const { return open_.role == PeerRole::device ? open_.device_id : std::string(); }

// Empty while the phone's key is unknown. finish_approval() tests for that first, as an empty key
// would otherwise equal a missing publicKey.
std::string Peer::remote_hex() const {
  auto key = channel_->remote_key();
  return key ? to_hex(as_bytes(*key)) : std::string();
}

awaitable<void> Peer::frame(const bj::object& message) {
  auto* data = string_member(message, "data");
  if (!data) throw Refusal("Malformed relay data");
  auto bytes = base64_decode(*data);
  if (!bytes) throw Refusal("Invalid base64 data");
  if (!channel_->ready()) {
    channel_->read_handshake(*bytes);
    if (!channel_->ready()) {
      // The reply is written into the handshake only once it can go out.
      std::string reply;
      NoiseCompose compose = [&]() -> std::string_view {
        reply = channel_->write_handshake();
        return reply;
      };
      co_await send_noise(compose, 0);
    }
    if (channel_->ready()) {
      if (handshake_deadline_) handshake_deadline_->cancel();
      if (role() == PeerRole::device) start_rpc();
    }
    co_return;
  }
  channel_->decrypt(*bytes, plain_);
  auto message_text = messages_.read(plain_);
  if (!message_text) co_return;
  PeerRole r = role();
  if (r == PeerRole::pairing) {
    co_await pairing_step(*message_text);
  } else if (r == PeerRole::device) {
    if (!valid_utf8(*message_text)) throw Refusal("Invalid UTF-8 text");
    if (!incoming_.try_push(std::move(*message_text))) throw Refusal("Desktop input queue exceeded");
  } else {
    throw Refusal("Fresh device handshake required");
  }
}

awaitable<std::optional<std::string>> Peer::receive() { co_return co_await incoming_.pop(); }

awaitable<void> Peer::send(std::string text) { co_await send_message(text); }

awaitable<void> Peer::send_message(std::string_view message) {
  auto frames = Messages::frames(message);
  if (!channel_->ready()) throw Refusal("Handshake incomplete");
  co_await send_lock_.lock();
  AsyncMutex::Held held(send_lock_);
  std::string frame;
  std::string cipher;
  bool begun = false;  // a frame of this message has been encrypted
  NoiseCompose compose = [&]() -> std::string_view {
    channel_->encrypt(frame, cipher);
    begun = true;
    return cipher;
  };
  try {
    while (frames.next(frame)) co_await send_noise(compose, frame.size());
  } catch (...) {
    // A frame encrypted and not written, or a message cut after some of its frames: the phone's
    // nonces or its reassembly are off from here on, so the session ends rather than go on with a gap.
    if (begun) end_session();
    throw;
  }
}

void Peer::end_session() {
  channel_->set_failed(true);
  if (cancelled_) return;
  host_.step_failed(shared_from_this(), std::make_exception_ptr(Refusal("Message interrupted")));
}

awaitable<void> Peer::close(int, std::string) {
  bj::object message;
  message["type"] = "close";
  message["id"] = id_;
  co_await host_.send(message);
}

void Peer::cancel() {
  cancelled_ = true;
  cancel_job();
  if (handshake_deadline_) handshake_deadline_->cancel();
  channel_->set_failed(true);
}

// Leaves the channel usable: finish_approval() stops a pairing's expiry timer this way after
// telling the phone it is approved.
void Peer::cancel_job() {
  if (job_) job_->cancel();
}

void Peer::start_job(awaitable<void> body, TaskGroup::End on_end) {
  job_started_ = true;
  // A peer cancelled while its step was waiting (a send) starts nothing: its job would outlive the
  // table and the connection's clean-up.
  if (cancelled_) return;
  job_ = host_.spawn(std::move(body), std::move(on_end));
}

void Peer::start_rpc() {
  auto endpoint = host_.desktop_endpoint();
  if (!endpoint) throw Refusal("Desktop instance unconfirmed");
  auto self = shared_from_this();
  start_job(host_.route(*this, *endpoint), [self](std::exception_ptr e, bool cancelled) {
    if (cancelled) return;
    if (e) self->host_.note_error(relay_error_name(outcome_of(e)));
    if (self->host_.connected()) {
      self->host_.spawn([](std::shared_ptr<Peer> peer) -> awaitable<void> {
        co_await peer->close(1013, "Desktop forwarding ended");
      }(self), nullptr);
    }
  });
}

void Peer::start_approval_finish(bj::object device) {
  auto self = shared_from_this();
  start_job(host_.finish_approval(self, std::move(device), true), nullptr);
}

awaitable<void> Peer::send_noise(const NoiseCompose& noise_message, std::size_t size) {
  constexpr std::string_view head = R"({"type":"data","id":)";
  constexpr std::string_view middle = R"(,"data":")";
  std::string text;
  RelayConnection::Compose compose = [&]() -> std::string_view {
    std::string_view noise = noise_message();
    std::size_t encoded = base64_size(noise.size());
    text.clear();
    text.reserve(head.size() + id_json_.size() + middle.size() + encoded + 2);
    text += head;
    text += id_json_;
    text += middle;
    std::size_t at = text.size();
    text.resize(at + encoded);
    base64_encode_to(noise, std::span<char>(text).subspan(at));
    text += "\"}";
    return text;
  };
  co_await host_.send_composed(compose, lane_, head.size() + id_json_.size() + middle.size() + base64_size(size) + 2);
}

awaitable<void> Peer::pairing_step(const std::string& text) {
  bj::object message = read_pairing_message(text);
  std::string pairing_id = open_.pairing_id;
  PairingTurn turn;
  turn.remote_key = remote_hex();
  turn.now = host_.wall_clock();
  turn.had_request = job_started_;
  turn.had_ready = ready_confirmed_;
  turn.handshake_hash = channel_->handshake_hash();
  if (open_.resume) turn.resume = *open_.resume;
  Pairings& pairings = host_.pairings();

  // The registry's writes run beside the relay's other messages, as tasks of their own: a secret store
  // that takes its time holds up this phone only. What can be refused is refused here, at once.
  PairingDecision decision = decide_pairing(pairings.record(pairing_id), message, turn);
  switch (decision.action) {
    case PairingDecision::Action::confirm_ready:
      ready_confirmed_ = true;
      host_.spawn(confirm_step(shared_from_this(), std::move(pairing_id)), nullptr);
      co_return;
    case PairingDecision::Action::finish_approval:
      start_approval_finish(std::move(decision.device));
      co_return;
    case PairingDecision::Action::resend_pending:
      job_started_ = true;
      co_await send_pairing_pending(decision.credential);
      start_expiry(decision.expires_at);
      co_return;
    case PairingDecision::Action::claim: {
      pairings.check_claim(pairing_id, decision.capability, turn.remote_key, decision.name, turn.now);
      job_started_ = true;
      double expires_at = decision.expires_at;
      host_.spawn(claim_step(shared_from_this(), std::move(pairing_id), std::move(decision), std::move(turn)),
                  nullptr);
      start_expiry(expires_at);
      co_return;
    }
  }
}

awaitable<void> Peer::claim_step(std::shared_ptr<Peer> self, std::string pairing_id, PairingDecision decision,
                                 PairingTurn turn) {
  std::string credential;
  try {
    credential = co_await self->host_.pairings().record_claim(pairing_id, decision.capability, turn.remote_key,
                                                                decision.name, decision.verified, turn.now);
  } catch (...) {
    self->host_.step_failed(self, std::current_exception());
    co_return;
  }
  co_await recovery_step(self, std::move(credential));
}

awaitable<void> Peer::confirm_step(std::shared_ptr<Peer> self, std::string pairing_id) {
  try {
    co_await self->host_.pairings().confirm_ready(std::move(pairing_id));
  } catch (...) {
    self->host_.step_failed(self, std::current_exception());
  }
}

awaitable<void> Peer::send_pairing_pending(const std::string& credential) {
  bj::object pending;
  pending["type"] = "pairingPending";
  pending["recoveryCredential"] = credential;
  co_await send_message(json::spaced(pending));
}

awaitable<void> Peer::recovery_step(std::shared_ptr<Peer> self, std::string credential) {
  bj::object request;
  request["type"] = "recovery";
  request["id"] = self->id_;
  request["credentialHash"] = sha256_hex(credential);
  std::string type = "recoveryReady";
  co_await self->host_.control(request, type, self->id_);
  co_await self->send_pairing_pending(credential);
}

void Peer::start_handshake_deadline(std::chrono::steady_clock::duration bound) {
  if (cancelled_) return;
  handshake_deadline_ = host_.spawn(
      [](std::shared_ptr<Peer> peer, std::chrono::steady_clock::duration bound) -> awaitable<void> {
        co_await sleep_for(bound);
        peer->handshake_deadline_.reset();  // this task: the peer's end below must not cancel it
        if (peer->ready() || peer->cancelled()) co_return;
        co_await peer->host_.expire(peer);
      }(shared_from_this(), bound),
      nullptr);
}

void Peer::start_expiry(double expires_at) {
  auto self = shared_from_this();
  start_job(
      [](std::shared_ptr<Peer> peer, double at) -> awaitable<void> {
        double left = at - peer->host_.wall_clock();
        co_await sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(std::max(0.0, left))));
        co_await peer->close(1008, "Pairing expired");
      }(self, expires_at),
      nullptr);
}

}  // namespace velmora
