/*
 * Keeps a desktop host connected to a relay over a TLS WebSocket and carries phone connections
 * through it, each with its own Noise channel. Runtime::run() repeats connect_and_serve(),
 * clean_up() and a pause; the read loop hands complete JSON messages one by one to handle(), which
 * creates peers, passes "data" to Peer::frame() or wakes a request waiting in control(). In the
 * other direction a Peer encrypts frames under its own lock, and RelayConnection::write() puts the
 * resulting messages on the shared socket in turn. Peers, waiters and the socket are shared
 * between coroutines without a mutex, so this code has to run on the one executor that run()
 * stores in loop_. A Refusal raised while handling phone data ends that phone's connection, while
 * a Failure ends the relay connection and leads to a reconnect.
 */
#include "relay/v2_host.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <cmath>
#include <deque>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "relay/secure_channel.hpp"
#include "relay/secure_messages.hpp"

namespace velmora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace bj = boost::json;
using asio::awaitable;
using asio::use_awaitable;

namespace {

constexpr const char* RELAY_DISCONNECTED = "Relay disconnected";
// Given by clean_up() to control requests still waiting when the connection ends: the relay may
// have acted on them already, so the caller cannot assume either result.
constexpr const char* OUTCOME_UNCONFIRMED = "Relay disconnected; outcome unconfirmed";
constexpr auto OPEN_TIMEOUT = std::chrono::seconds(30);  // connect, TLS and upgrade together
// Beast masks client messages through this buffer. A full 60008-byte frame becomes about 80 KB of
// base64, so it fits in one pass.
constexpr std::size_t WRITE_BUFFER = 128 * 1024;

// Makes an awaited operation return its error code as a value instead of throwing, so callers can
// tell timeouts, cancellation and real failures apart.
constexpr auto tuple_awaitable = asio::as_tuple(use_awaitable);

// A wake-up for coroutines on one executor: waiters sleep on a timer that never expires; notify()
// cancels their waits. A waiter re-checks its condition after every wake.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  // Returns false when the waiting coroutine itself was cancelled.
  awaitable<bool> wait() {
    // Both notify() and a cancelled coroutine end this wait with the same aborted error, so the
    // error code says nothing; the coroutine's own cancellation state tells the two apart.
    co_await timer_.async_wait(tuple_awaitable);
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() == asio::cancellation_type::none;
  }
  // Wakes the coroutines waiting now and remembers nothing: a notify with no waiter is lost.
  // Change the condition first, then notify.
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// Raises the error a cancelled Asio operation would give, so is_aborted() counts it as
// cancellation and not as a failure.
[[noreturn]] void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

// One holder at a time, first come first served, for coroutines on one executor. A waiting lock()
// can be cancelled; the lock is then not taken.
class AsyncMutex {
 public:
  awaitable<void> lock() {
    if (!locked_) {
      locked_ = true;
      co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    auto waiting = std::make_shared<Waiting>(ex);
    queue_.push_back(waiting);
    co_await waiting->timer.async_wait(tuple_awaitable);
    // `owned` and not the timer's error decides: if unlock() handed the lock over just before a
    // cancellation arrived, this coroutine holds it and must return normally so that it gets
    // released.
    if (waiting->owned) co_return;
    // Cancelled while still queued: the entry has to go, or unlock() would later hand the lock to
    // a coroutine that is no longer waiting and nobody would release it.
    std::erase(queue_, waiting);
    throw_aborted();
  }
  // Passes the lock straight to the oldest waiter. locked_ stays true during the handover, so a
  // lock() call made before that waiter resumes joins the queue and cannot overtake it.
  void unlock() {
    if (queue_.empty()) {
      locked_ = false;
      return;
    }
    auto next = queue_.front();
    queue_.pop_front();
    next->owned = true;
    next->timer.cancel();
  }

 private:
  // Shared between the queue and the suspended lock() call, so the timer stays alive after
  // unlock() has popped the entry.
  struct Waiting {
    explicit Waiting(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool owned = false;
  };
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiting>> queue_;
};

// Releases at scope exit a mutex the caller has already locked. It cannot take the lock itself,
// because locking needs co_await and a constructor cannot suspend; create it directly after
// `co_await lock()`.
class Held {
 public:
  explicit Held(AsyncMutex& m) : m_(m) {}
  ~Held() { m_.unlock(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  AsyncMutex& m_;
};

// `e` must not be null, since rethrowing a null exception_ptr is undefined; start_job() tests it
// first.
bool is_aborted(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& s) {
    return s.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// The short name of a failure's kind for relayError.
std::string failure_kind(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const Failure& f) {
    return f.kind();
  } catch (const Refusal&) {
    return "refusal";
  } catch (const boost::system::system_error&) {
    return "connection";
  } catch (...) {
    return "internal";
  }
}

// Null both when the key is missing and when its value is not a string. The pointer refers into
// `o`, so it is good only while `o` lives unchanged.
const bj::string* string_member(const bj::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v ? v->if_string() : nullptr;
}

// Missing, not a string and empty all look the same here; code that must tell them apart uses
// string_member().
std::string string_or_empty(const bj::object& o, std::string_view key) {
  auto* s = string_member(o, key);
  return s ? std::string(*s) : std::string();
}

// Throws a Failure and not a Refusal, so a malformed key met while a Peer is built is not caught
// by open_peer() as one phone's problem but ends the relay connection.
std::string raw_key(const std::string& hex) {
  auto raw = from_hex(hex);
  if (!raw) throw Failure("keychain", "Keychain identity key is malformed");
  return *raw;
}

// No key gives an empty string, and so does record_device_key() for a record without a device.
// Comparisons must therefore rule out empty first, or two missing keys would count as a match.
std::string hex_of(const std::optional<std::string>& raw) { return raw ? to_hex(as_bytes(*raw)) : std::string(); }

// The device key a pairing record carries, or empty.
std::string record_device_key(const bj::object& record) {
  auto* device = record.if_contains("device");
  if (!device || !device->is_object()) return {};
  return string_or_empty(device->get_object(), "publicKey");
}

// Expiry in seconds. A JSON number may be held as a double or as either integer type, so all three
// are read. A missing or non-numeric value gives 0, which pairing_step() treats as long expired.
double record_expiry(const bj::object& record) {
  auto* v = record.if_contains("expiresAt");
  if (!v) return 0;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return 0;
}

// Keeps the numeric code for operating system errors only. Numbers from other categories, such as
// TLS or resolver errors, would mean something different if read as a system error, so they become
// 0.
Failure connection_failure(std::string kind, const boost::system::error_code& ec) {
  return Failure(std::move(kind), ec.message(), ec.category() == boost::system::system_category() ? ec.value() : 0);
}

}  // namespace

// One open connection to the relay. Writes are serialised by write_lock and are never cancelled half
// way (a cut WebSocket frame would break the connection for every phone).
struct RelayConnection {
  RelayConnection(const asio::any_io_executor& ex, asio::ssl::context& tls) : ws(ex, tls) {}

  // `text` is not copied: the caller must keep it alive until this returns, including the time
  // spent waiting for the lock.
  awaitable<void> write(std::string_view text) {
    co_await write_lock.lock();
    Held held(write_lock);
    // Tested after the lock is taken, because an earlier writer may have failed, or clean_up() may
    // have run, while this one was queued.
    if (broken) throw Failure("connection", "Relay connection closing");
    auto [ec, n] = co_await ws.async_write(asio::buffer(text.data(), text.size()),
                                           asio::bind_cancellation_slot(asio::cancellation_slot(), tuple_awaitable));
    if (ec) {
      broken = true;
      throw connection_failure("connection", ec);
    }
  }

  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
  AsyncMutex write_lock;
  // Set by a failed write or by clean_up() and not reset: a reconnect makes a new RelayConnection.
  bool broken = false;
};

// A control request waiting for its reply.
struct RelayWaiter {
  explicit RelayWaiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;  // expires at the end of the wait; cancelled by the reply
  // Set before the timer is cancelled, by resolve() for a reply or by clean_up(), which also fills
  // `error`. If it is still false after the wait, the wait timed out or the caller was cancelled.
  bool done = false;
  std::exception_ptr error;
};

// One phone connection carried by the relay.
class Peer final : public PhoneLink, public std::enable_shared_from_this<Peer> {
 public:
  static constexpr std::size_t QUEUE = 8;  // received messages waiting for the router

  // The peer's one background task: the router, the pairing expiry or the approval finish.
  struct Job {
    explicit Job(const asio::any_io_executor& ex) : finished(ex) {}
    asio::cancellation_signal cancel;
    Signal finished;
    bool done = false;
    // Records a deliberate stop, so the job counts as cancelled even if its body ends with some
    // other error on the way out.
    bool cancelled = false;
  };

  // Refusals: "Device revoked", "Desktop instance unconfirmed", "Remote identity required".
  Peer(Runtime& runtime, const asio::any_io_executor& ex, std::string id, bj::object info)
      : runtime_(runtime), ex_(ex), id_(std::move(id)), id_json_(json::write(bj::string(id_))), info_(std::move(info)),
        arrived_(ex) {
    // A snapshot that must stay in scope for the whole constructor: `device` points into it, and
    // reload_identity() may replace the runtime's own pointer meanwhile.
    auto identity = runtime_.identity();
    const bj::object* device = nullptr;
    if (auto* devices = identity->if_contains("devices"); devices && devices->is_object()) {
      if (auto* device_id = string_member(info_, "deviceId")) {
        if (auto* d = devices->get_object().if_contains(*device_id); d && d->is_object()) device = &d->get_object();
      }
    }
    std::string role = string_or_empty(info_, "role");
    if (role == "device" && !device) throw Refusal("Device revoked");
    if (!runtime_.state_.desktop_endpoint()) throw Refusal("Desktop instance unconfirmed");
    std::optional<std::string> expected;
    if (device) expected = raw_key(string_or_empty(*device, "publicKey"));
    std::string private_key = raw_key(string_or_empty(*identity, "privateKey"));
    // Pairing uses XX because the phone's static key is not known yet and is learned during the
    // handshake. Other roles use IK, with the key stored for the paired device as the one
    // expected.
    channel_.emplace(role == "pairing" ? "XX" : "IK", false, private_key, std::move(expected));
    // Wipes this function's raw copy of the key. OPENSSL_cleanse is used because a compiler may
    // drop a plain memset on memory that is about to be freed.
    OPENSSL_cleanse(private_key.data(), private_key.size());
  }

  const std::string& id() const { return id_; }
  const bj::object& info() const { return info_; }
  std::string role() const { return string_or_empty(info_, "role"); }
  bool ready() const { return channel_->ready(); }
  std::string remote_hex() const { return hex_of(channel_->remote_key()); }
  bool has_job() const { return job_ && !job_->done; }

  // Handles one relay "data" message. Refusals and malformed content end this phone's connection;
  // other failures end the relay connection.
  awaitable<void> frame(const bj::object& message) {
    auto* data = string_member(message, "data");
    if (!data) throw Refusal("Malformed relay data");
    auto bytes = base64_decode(*data);
    if (!bytes) throw Refusal("Invalid base64 data");
    // The phone speaks first. XX has three messages, so the first call reads one and replies, and
    // the second reads the last and owes no reply. IK has two, so a single call reads, replies and
    // finishes the handshake.
    if (!channel_->ready()) {
      channel_->read_handshake(*bytes);
      if (!channel_->ready()) {
        std::string reply = channel_->write_handshake();
        co_await send_noise(reply);
      }
      // Starts after the handshake reply has been sent, so nothing the router writes can reach the
      // phone before the message that completes its side of the channel.
      if (channel_->ready() && role() == "device") start_rpc();
      co_return;
    }
    // plain_ holds just the current frame; read() gathers the payloads. A message of 130000 bytes
    // comes as 60000, 60000 and 10000, so the first two calls return without a message and the
    // third goes on.
    channel_->decrypt(*bytes, plain_);
    auto message_text = messages_.read(plain_);
    if (!message_text) co_return;
    std::string r = role();
    if (r == "pairing") {
      co_await pairing_step(*message_text);
    } else if (r == "device") {
      if (!valid_utf8(*message_text)) throw Refusal("Invalid UTF-8 text");
      // Waiting for space would stall the relay's read loop, which serves all phones, so a phone
      // that gets eight messages ahead of its router is refused instead.
      if (incoming_.size() >= QUEUE) throw Refusal("Desktop input queue exceeded");
      incoming_.push_back(std::move(*message_text));
      arrived_.notify();
    } else {
      // Also reached after finish_approval() has set the role to "approved": a newly paired phone
      // has to connect again as a device before it can send requests.
      throw Refusal("Fresh device handshake required");
    }
  }

  // PhoneLink: the next message from the phone; never ends by itself.
  awaitable<std::optional<std::string>> receive() override {
    while (incoming_.empty()) {
      // The loop checks the queue again after a wake. A cancelled wait leaves as an abort, which
      // the job's end handler takes for a normal stop.
      if (!co_await arrived_.wait()) throw_aborted();
    }
    std::string text = std::move(incoming_.front());
    incoming_.pop_front();
    co_return text;
  }

  // PhoneLink: one message to the phone, all its frames together.
  awaitable<void> send(std::string text) override { co_await send_message(text); }

  awaitable<void> send_message(std::string_view message) {
    auto frames = Messages::frames(message);
    if (!channel_->ready()) throw Refusal("Handshake incomplete");
    // Held across all frames of the message. The receiving side accepts a frame only if its offset
    // equals the bytes collected so far, so frames of two messages must not mix, and Noise
    // ciphertexts must go out in the order they were encrypted.
    co_await send_lock_.lock();
    Held held(send_lock_);
    std::string frame;
    std::string cipher;
    while (frames.next(frame)) {
      channel_->encrypt(frame, cipher);
      co_await send_noise(cipher);
    }
  }

  // PhoneLink: asks the relay to end this connection; code and reason stay local.
  awaitable<void> close(int, std::string) override {
    bj::object message;
    message["type"] = "close";
    message["id"] = id_;
    co_await runtime_.send(message);
  }

  // Cancels the job and shuts the channel; nothing is sent.
  void cancel() {
    cancel_job();
    channel_->set_failed(true);
  }

  void cancel_job() {
    // Only requests the stop; use wait_job() to know it has happened. The flag is set before the
    // signal so the end handler sees it, and the type is terminal because a spawned coroutine
    // reacts to no other type by default.
    if (job_ && !job_->done) {
      job_->cancelled = true;
      job_->cancel.emit(asio::cancellation_type::terminal);
    }
  }

  // Waits until the job (if any) has ended.
  awaitable<void> wait_job() {
    // A local copy keeps this Job alive through the wait even if job_ is replaced meanwhile.
    auto job = job_;
    while (job && !job->done) co_await job->finished.wait();
  }

  void set_role(std::string role) { info_["role"] = std::move(role); }

  // Starts the phone session router for the ready device channel.
  void start_rpc() {
    auto endpoint = runtime_.state_.desktop_endpoint();
    if (!endpoint) throw Refusal("Desktop instance unconfirmed");
    auto self = shared_from_this();
    // The router holds a plain reference to this peer; the `self` captured by the end handler
    // keeps the peer alive until the router has finished.
    start_job(runtime_.router_(*this, *endpoint), [self](std::exception_ptr e, bool cancelled) {
      if (cancelled) return;
      if (e) {
        bj::object changes;
        changes["relayError"] = failure_kind(e);
        self->runtime_.state_.update_status(changes);
      }
      // The end handler is not a coroutine and cannot await close(), so a background task does it.
      // This applies to a router that returns normally as well as to one that fails.
      if (self->runtime_.connected()) {
        // The peer is passed as a parameter and not captured: parameters are copied into the
        // coroutine, while captures would disappear with the temporary lambda.
        self->runtime_.spawn_background([](std::shared_ptr<Peer> peer) -> awaitable<void> {
          co_await peer->close(1013, "Desktop forwarding ended");
        }(self));
      }
    });
  }

  // The job a resumed, approved pairing runs.
  void start_approval_finish(bj::object device) {
    // Runs as a job because finish_approval() waits for a relay reply, which the read loop calling
    // us could not deliver while we blocked it. The `true` stops it from cancelling the job it is
    // running in.
    auto self = shared_from_this();
    start_job(runtime_.finish_approval(self, std::move(device), true), [](std::exception_ptr, bool) {});
  }

 private:
  using JobEnd = std::function<void(std::exception_ptr, bool cancelled)>;

  void start_job(awaitable<void> body, JobEnd on_end) {
    auto job = std::make_shared<Job>(ex_);
    // Stored before the body is spawned, so cancel_job() and pairing_step() see the job from its
    // first step. An earlier job is replaced here, not cancelled.
    job_ = job;
    asio::co_spawn(ex_, std::move(body),
                   asio::bind_cancellation_slot(job->cancel.slot(), [job, on_end = std::move(on_end)](std::exception_ptr e) {
                     // Marked done and announced before on_end runs, so has_job() is already false
                     // there. The handler's own reference to the job keeps the cancellation signal
                     // alive as long as the coroutine can use it.
                     job->done = true;
                     job->finished.notify();
                     bool cancelled = job->cancelled || (e && is_aborted(e));
                     on_end(e, cancelled);
                   }));
  }

  // One Noise message to the phone as a relay "data" message.
  awaitable<void> send_noise(std::string_view noise_message) {
    constexpr std::string_view head = R"({"type":"data","id":)";
    constexpr std::string_view middle = R"(,"data":")";
    // Padded base64 size: each started group of 3 bytes becomes 4 characters, so 100 bytes give
    // 102 / 3 * 4 = 136. The text can be assembled by hand because base64 needs no JSON escaping
    // and id_json_ is already quoted.
    std::size_t encoded = (noise_message.size() + 2) / 3 * 4;
    std::string text;
    text.reserve(head.size() + id_json_.size() + middle.size() + encoded + 3);
    text += head;
    text += id_json_;
    text += middle;
    std::size_t at = text.size();
    text.resize(at + encoded + 1);  // EVP_EncodeBlock adds a terminating NUL
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data() + at),
                    reinterpret_cast<const unsigned char*>(noise_message.data()), static_cast<int>(noise_message.size()));
    // Drops the terminating NUL, which would otherwise end up inside the JSON string.
    text.resize(at + encoded);
    text += "\"}";
    co_await runtime_.send_text(text);
  }

  std::string spaced(const bj::object& o) { return json::write(o, {.ascii = false, .spaced = true}); }

  // One message of the pairing conversation.
  awaitable<void> pairing_step(const std::string& text) {
    bj::value parsed;
    try {
      parsed = json::parse(text);
    } catch (const Failure&) {
      // Turned into a Refusal so that bad text from one phone ends that phone's connection and not
      // the relay connection shared by the others.
      throw Refusal("Malformed pairing message");
    }
    if (!parsed.is_object()) throw Refusal("Malformed pairing message");
    const bj::object& message = parsed.get_object();
    std::string type = string_or_empty(message, "type");
    std::string pairing_id = string_or_empty(info_, "pairingId");
    std::string key = remote_hex();
    Pairings& pairings = runtime_.pairings_;
    double now = runtime_.timings_.wall_clock();
    bool resume = false;
    if (auto* r = info_.if_contains("resume"); r && r->is_bool()) resume = r->get_bool();

    std::optional<std::string> pending_credential;  // "pairingPending" to send on resume
    std::optional<std::string> recovery;             // recovery step to start on first contact
    double expires_at = 0;
    {
      // This mutex must not be held across a co_await, so the block only reads and updates the
      // record. What has to be sent is carried out in the optionals and handled after the lock is
      // released.
      std::lock_guard guard(pairings.lock());
      auto* record_value = pairings.pending().if_contains(pairing_id);
      if (!record_value || !record_value->is_object() || record_expiry(record_value->get_object()) <= now)
        throw Refusal("Pairing unavailable");
      bj::object& record = record_value->get_object();
      expires_at = record_expiry(record);
      // The phone's confirmation, accepted only from the key the record names. approve() refuses
      // the pairing until phoneReady is set, so it is persisted at once.
      if (type == "pairingReady" && !key.empty() && record_device_key(record) == key) {
        record["phoneReady"] = true;
        pairings.persist();
        co_return;
      }
      // job_ stays set once a request has been served, even after the job ends, so a second
      // pairingRequest on the same connection is refused.
      if (type != "pairingRequest" || job_) throw Refusal("Pairing request required");
      if (resume) {
        // A resumed pairing must prove the same static key that the record holds, or another phone
        // could continue it.
        if (key.empty() || record_device_key(record) != key) throw Refusal("Pairing identity mismatch");
        std::string state = string_or_empty(record, "state");
        // The desktop has already approved, but the phone came back, so the authorization and the
        // delivery of the credential are run again.
        if (state == "approved") {
          start_approval_finish(record.at("device").get_object());
          co_return;
        }
        auto* credential = string_member(record, "recoveryCredential");
        if (state != "claimed" || !credential) throw Refusal("Pairing unavailable");
        pending_credential = std::string(*credential);
      } else {
        std::string capability = string_or_empty(record, "capability");
        bj::value name = message.contains("name") ? message.at("name") : bj::value(bj::string());
        pairings.claim(pairing_id, capability, key, name, now);
        std::string credential = random_token();
        // Looks the record up again instead of using `record`, so nothing depends on that
        // reference staying valid across claim().
        pairings.pending().at(pairing_id).get_object()["recoveryCredential"] = credential;
        // Saved before the credential goes to the phone, so a later resume can find it in the
        // record and send it again.
        pairings.persist();
        recovery = std::move(credential);
      }
    }
    if (pending_credential) {
      co_await send_pairing_pending(*pending_credential);
    } else {
      // Must run in the background: it waits for "recoveryReady", and this function is itself
      // awaited by the read loop that would have to receive that reply. Awaiting it here would
      // block until the timeout.
      runtime_.spawn_background(recovery_step(shared_from_this(), *recovery));
    }
    start_expiry(expires_at);
  }

  awaitable<void> send_pairing_pending(const std::string& credential) {
    bj::object pending;
    pending["type"] = "pairingPending";
    pending["recoveryCredential"] = credential;
    co_await send_message(spaced(pending));
  }

  // Registers the recovery credential's hash at the relay, then hands the phone the credential.
  static awaitable<void> recovery_step(std::shared_ptr<Peer> self, std::string credential) {
    bj::object request;
    request["type"] = "recovery";
    request["id"] = self->id_;
    // The relay is sent only the hash; the credential itself goes to the phone over the encrypted
    // channel.
    request["credentialHash"] = sha256_hex(credential);
    std::string type = "recoveryReady";
    // Throws on timeout or disconnect, and then the phone gets no credential, so it is not handed
    // one the relay has not confirmed.
    co_await self->runtime_.control(request, type, self->id_);
    co_await self->send_pairing_pending(credential);
  }

  void start_expiry(double expires_at) {
    auto self = shared_from_this();
    start_job(
        [](std::shared_ptr<Peer> peer, double at) -> awaitable<void> {
          // The expiry is wall-clock time but the timer is steady, so the remaining time is worked
          // out once: expiry 1000 at time 940 waits 60 seconds, and at 1010 the negative rest
          // becomes 0 and the phone is closed at once. finish_approval() cancels this job when the
          // pairing succeeds.
          double left = at - peer->runtime_.timings_.wall_clock();
          asio::steady_timer timer(peer->ex_);
          timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(std::max(0.0, left))));
          co_await timer.async_wait(use_awaitable);
          co_await peer->close(1008, "Pairing expired");
        }(self, expires_at),
        [](std::exception_ptr, bool) {});
  }

  Runtime& runtime_;
  asio::any_io_executor ex_;
  std::string id_;
  std::string id_json_;  // the id as a JSON string, for the "data" messages
  // The relay's "open" message as received, apart from "role", which set_role() changes after an
  // approval.
  bj::object info_;
  // Optional only because the keys must be looked up first; it is filled by the time the
  // constructor returns.
  std::optional<SecureChannel> channel_;
  Messages messages_;
  std::string plain_;
  std::deque<std::string> incoming_;
  Signal arrived_;
  // Orders messages within this phone only. Frames of different phones may alternate on the
  // connection, whose own lock covers one relay message at a time.
  AsyncMutex send_lock_;
  std::shared_ptr<Job> job_;
};

// ---- Runtime ----

Runtime::Runtime(RelayHost& state, DeviceStore& store, Pairings& pairings, std::string origin, PhoneRouter router)
    : Runtime(state, store, pairings, std::move(origin), std::move(router), RelayTimings{}) {}

Runtime::Runtime(RelayHost& state, DeviceStore& store, Pairings& pairings, std::string origin, PhoneRouter router,
                 RelayTimings timings)
    : state_(state), store_(store), pairings_(pairings), router_(std::move(router)), timings_(std::move(timings)) {
  auto parsed = boost::urls::parse_uri(origin);
  if (!parsed) throw Refusal("Invalid relay origin");
  auto u = *parsed;
  // Only an origin is accepted: scheme, host and optional port, with at most a single "/" as path.
  // Anything more would be lost or misplaced when the connect path is appended.
  if ((!u.encoded_path().empty() && u.encoded_path() != "/") || u.has_query() || u.has_fragment() ||
      u.has_userinfo() || u.host_address().empty() || (u.has_port() && u.port().empty()))
    throw Refusal("Invalid relay origin");
  std::string scheme(u.scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https") throw Refusal("TLS relay required");
  origin_ = origin;
  if (!origin_.empty() && origin_.back() == '/') origin_.pop_back();
  // Keeps the port, for the Host header and url(), while host_ and port_ feed the resolver. With
  // port 8443, authority_ contains it and port_ is "8443"; with none, port_ is "443".
  // host_address() also strips the brackets of an IPv6 address, which certificate matching needs.
  authority_ = std::string(u.encoded_authority());
  host_ = std::string(u.host_address());
  host_is_ip_ = u.host_type() != boost::urls::host_type::name;
  port_ = u.has_port() ? std::string(u.port()) : "443";
  identity_ = std::make_shared<const bj::object>(store_.identity());
}

Runtime::~Runtime() = default;

// Returns a shared snapshot: the caller can go on reading it after reload_identity() has put a
// newer one in place. Keep the returned pointer for as long as anything inside it is used.
std::shared_ptr<const bj::object> Runtime::identity() const {
  std::lock_guard guard(identity_lock_);
  return identity_;
}

bool Runtime::connected() const { return connected_.load(); }

std::string Runtime::url() const {
  return "wss://" + authority_ + "/v2/hosts/" + string_or_empty(*identity(), "hostId") + "/connect";
}

void Runtime::reload_identity() {
  // The store is read before the lock is taken, so readers of the identity wait only for the
  // pointer swap.
  auto fresh = std::make_shared<const bj::object>(store_.identity());
  std::lock_guard guard(identity_lock_);
  identity_ = std::move(fresh);
}

void Runtime::spawn_background(awaitable<void> task) {
  // Counted before the task starts, so clean_up() cannot miss it. The task's exception is dropped,
  // and the last task to end wakes clean_up(). loop_ must be set, so run() has to have started.
  ++background_;
  asio::co_spawn(*loop_, std::move(task), [this](std::exception_ptr) {
    if (--background_ == 0 && on_idle_) on_idle_();
  });
}

void Runtime::retire(std::shared_ptr<Peer> peer) {
  // Keeps peers that left peers_ while their job was still ending, so clean_up() can wait for
  // them. Finished ones are dropped at each call, which stops the list from growing over a long
  // connection.
  std::erase_if(retired_, [](const auto& p) { return !p->has_job(); });
  if (peer && peer->has_job()) retired_.push_back(std::move(peer));
}

std::shared_ptr<Peer> Runtime::find_peer(const std::string& id) const {
  for (const auto& [key, peer] : peers_)
    if (key == id) return peer;
  return nullptr;
}

awaitable<void> Runtime::run() {
  loop_ = co_await asio::this_coro::executor;
  for (;;) {
    std::exception_ptr failure;
    try {
      co_await connect_and_serve();
    } catch (...) {
      failure = std::current_exception();
    }
    // Read before the reset below, which clears it. A relay that closes cleanly leaves `failure`
    // empty, so no error is reported, but the loop still pauses and reconnects.
    bool cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    if (failure && !cancelled) {
      bj::object changes;
      changes["relayError"] = failure_kind(failure);
      state_.update_status(changes);
    }
    // Once a coroutine is cancelled, its next awaited operation throws by default. Without this
    // reset clean_up() would stop at its first wait and leave jobs running that refer to this
    // runtime.
    co_await asio::this_coro::reset_cancellation_state();
    co_await clean_up();
    if (cancelled) co_return;
    asio::steady_timer pause(*loop_, timings_.reconnect);
    auto [ec] = co_await pause.async_wait(tuple_awaitable);
    if (ec) co_return;  // cancelled while pausing
  }
}

awaitable<void> Runtime::connect_and_serve() {
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_default_verify_paths();
  tls.set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  auto connection = std::make_shared<RelayConnection>(*loop_, tls);
  auto& ws = connection->ws;
  auto& tcp = beast::get_lowest_layer(ws);

  asio::ip::tcp::resolver resolver(*loop_);
  auto [rec, endpoints] = co_await resolver.async_resolve(host_, port_, tuple_awaitable);
  if (rec) throw connection_failure("connect", rec);
  // This deadline covers the TCP connect and the TLS handshake; the upgrade has its own through
  // handshake_timeout below.
  tcp.expires_after(OPEN_TIMEOUT);
  auto [cec, ep] = co_await tcp.async_connect(endpoints, tuple_awaitable);
  if (cec == beast::error::timeout) throw Failure("timeout", "Relay connection timed out");
  if (cec) throw connection_failure("connect", cec);
  // Phone traffic is small interactive messages: without this, Nagle's algorithm holds each one back
  // until the relay acknowledges the one before (tens of milliseconds with delayed acknowledgements).
  boost::system::error_code nodelay_ignored;
  tcp.socket().set_option(asio::ip::tcp::no_delay(true), nodelay_ignored);

  // verify_peer alone checks only the certificate chain; the host must also be bound here, or a
  // valid certificate for any other name would pass. An IP address is matched against the
  // certificate's address entries and sends no server name, since SNI carries DNS names only.
  SSL* ssl = ws.next_layer().native_handle();
  if (host_is_ip_) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host_.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host_.c_str());
    SSL_set1_host(ssl, host_.c_str());
  }
  auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
  if (hec == beast::error::timeout) throw Failure("timeout", "Relay connection timed out");
  if (hec) throw connection_failure("tls", hec);
  // The WebSocket layer runs its own timeouts from here on, and the TCP deadline set above would
  // otherwise still cut the open connection.
  tcp.expires_never();

  websocket::stream_base::timeout limits = websocket::stream_base::timeout::suggested(beast::role_type::client);
  limits.handshake_timeout = OPEN_TIMEOUT;
  ws.set_option(limits);
  ws.read_message_max(2 * READ_LIMIT);  // a backstop; the limit itself is enforced by the read loop
  ws.auto_fragment(false);
  ws.write_buffer_bytes(WRITE_BUFFER);
  ws.text(true);
  std::string bearer = "Bearer " + string_or_empty(*identity(), "relayCredential");
  ws.set_option(websocket::stream_base::decorator(
      [bearer](websocket::request_type& request) { request.set(beast::http::field::authorization, bearer); }));
  std::string target = "/v2/hosts/" + string_or_empty(*identity(), "hostId") + "/connect";
  websocket::response_type response;
  auto [uec] = co_await ws.async_handshake(response, authority_, target, tuple_awaitable);
  if (uec == beast::error::timeout) throw Failure("timeout", "Relay upgrade timed out");
  if (uec) throw connection_failure("upgrade", uec);

  // Published only after the upgrade has succeeded, so send_text() refuses until the socket can
  // carry messages.
  socket_ = connection;
  connected_ = true;
  bj::object ready;
  ready["relayReady"] = true;
  state_.update_status(ready);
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

  beast::flat_buffer buffer;
  for (;;) {
    // The size limit is checked here rather than left to Beast, whose own check answers with a close
    // handshake whose outcome hides the reason.
    auto [ec, n] = co_await ws.async_read_some(buffer, READ_LIMIT + 1 - buffer.size(), tuple_awaitable);
    if (ec == websocket::error::closed) co_return;  // a clean close by the relay
    if (ec == asio::error::operation_aborted) throw_aborted();
    if (ec == beast::error::timeout) throw Failure("timeout", "Relay connection timed out");
    if (ec == websocket::error::message_too_big) throw Failure("protocol", "Relay message too large");
    if (ec) throw connection_failure("connection", ec);
    // Each read may ask for one byte past the limit. A buffer of exactly READ_LIMIT bytes is
    // accepted and still leaves room to ask for 1; one byte more proves the message is too large.
    // The requested size is thus never 0, which Beast would take as "choose a size".
    if (buffer.size() > READ_LIMIT) throw Failure("protocol", "Relay message too large");
    if (!ws.is_message_done()) continue;
    std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    // Awaited before the next read, so messages are handled in arrival order. Nothing called from
    // here may wait for a relay reply, since that reply could not be read.
    co_await handle(text);
  }
}

awaitable<void> Runtime::handle(const std::string& text) {
  bj::value parsed;
  try {
    parsed = json::parse(text);
  } catch (const Failure&) {
    throw Failure("protocol", "Relay message is not JSON");
  }
  if (!parsed.is_object()) throw Failure("protocol", "Relay message is not a JSON object");
  const bj::object& message = parsed.get_object();
  auto* type_value = string_member(message, "type");
  if (!type_value) throw Failure("protocol", "Relay message without type");
  std::string type(*type_value);
  auto* id_value = string_member(message, "id");
  std::string id = id_value ? std::string(*id_value) : std::string();

  if (type == "open") {
    co_await open_peer(message);
  } else if (type == "data") {
    if (id_value) co_await data_for_peer(id, message);
  } else if (type == "close") {
    if (!id_value) co_return;
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
      if (it->first == id) {
        // Takes its own reference before the erase. The peer may still have a job winding down, so
        // it moves to the retired list; no "close" is sent back, as the relay has already ended
        // the connection.
        auto peer = it->second;
        peers_.erase(it);
        peer->cancel();
        retire(std::move(peer));
        break;
      }
    }
  } else if (type == "offered") {
    // The key must match what the requester gave control(): the pairing id for "offered", the
    // device id for "revoked", and the connection id for "authorized" and "recoveryReady".
    resolve(type, string_or_empty(message, "pairingId"));
  } else if (type == "revoked") {
    resolve(type, string_or_empty(message, "deviceId"));
  } else if (type == "authorized" || type == "recoveryReady") {
    resolve(type, id);
  }
}

awaitable<void> Runtime::open_peer(const bj::object& message) {
  auto* id = string_member(message, "id");
  if (!id || !string_member(message, "role")) throw Failure("protocol", "Malformed relay open");
  std::string peer_id(*id);
  std::shared_ptr<Peer> peer;
  try {
    peer = std::make_shared<Peer>(*this, *loop_, peer_id, message);
  } catch (const Refusal&) {
  }
  // Done after the try block because co_await is not allowed inside a catch handler. The refusal
  // costs only this phone its connection.
  if (!peer) {
    bj::object close_message;
    close_message["type"] = "close";
    close_message["id"] = peer_id;
    co_await send(close_message);
    co_return;
  }
  for (auto& [key, existing] : peers_) {
    if (key == peer_id) {
      // The relay reused a live id: the earlier phone connection is over.
      existing->cancel();
      // The old peer may still have a job ending, so it is retired and not destroyed, and its slot
      // is then reused for the new one.
      retire(std::move(existing));
      existing = peer;
      co_return;
    }
  }
  peers_.emplace_back(peer_id, peer);
}

awaitable<void> Runtime::data_for_peer(const std::string& id, const bj::object& message) {
  // This reference keeps the peer alive while frame() is suspended, even if peers_ changes in the
  // meantime.
  auto peer = find_peer(id);
  if (!peer) co_return;
  bool refused = false;
  try {
    co_await peer->frame(message);
  } catch (const Refusal&) {
    refused = true;
  }
  if (!refused) co_return;
  // Stops the job and fails the channel first, then asks the relay to close. The entry stays in
  // peers_ here; the relay's own "close" removes it in handle().
  peer->cancel();
  bj::object close_message;
  close_message["type"] = "close";
  close_message["id"] = id;
  co_await send(close_message);
}

void Runtime::resolve(const std::string& type, const std::string& key) {
  auto it = waiters_.find({type, key});
  // A reply nobody waits for, or a second one for the same request, is ignored.
  if (it == waiters_.end() || it->second->done) return;
  it->second->done = true;
  it->second->timer.cancel();
}

awaitable<void> Runtime::clean_up() {
  // Moving the socket out makes new sends fail at once with "Relay disconnected"; writers already
  // queued on the old connection stop at its `broken` flag.
  if (auto connection = std::move(socket_)) {
    // Ends a write still under way (writes are not cancellable) so that nothing waits on a dead relay.
    connection->broken = true;
    boost::system::error_code ignored;
    beast::get_lowest_layer(connection->ws).socket().close(ignored);
  }
  socket_.reset();
  connected_ = false;
  bj::object changes;
  changes["relayReady"] = false;
  state_.update_status(changes);
  auto peers = std::move(peers_);
  peers_.clear();
  // All jobs are told to stop before any is waited for, so they end side by side and not one after
  // another.
  for (auto& entry : peers) entry.second->cancel();
  for (auto& entry : peers) co_await entry.second->wait_job();
  // Takes one peer at a time and checks the list again after each wait, because retire() may
  // change it while this coroutine is suspended.
  while (!retired_.empty()) {
    auto peer = std::move(retired_.back());
    retired_.pop_back();
    co_await peer->wait_job();
  }
  // Has to come before the wait for background tasks below: some of them sit in control(), and
  // failing their waiters is what lets them end before the reply timeout.
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& [key, waiter] : waiters) {
    if (waiter->done) continue;
    waiter->done = true;
    waiter->error = std::make_exception_ptr(Failure("relay", OUTCOME_UNCONFIRMED));
    waiter->timer.cancel();
  }
  // Background tasks (recovery steps, closes) refer to this runtime: let them end with the connection.
  if (background_ > 0) {
    Signal idle(*loop_);
    on_idle_ = [&idle] { idle.notify(); };
    while (background_ > 0) co_await idle.wait();
    // The callback refers to the local `idle`, so it must be cleared before that goes out of
    // scope.
    on_idle_ = nullptr;
  }
}

awaitable<void> Runtime::send(const bj::object& value) { co_await send_text(json::write(value)); }

awaitable<void> Runtime::send_text(const std::string& text) {
  // Holds its own reference, so the connection outlives this write even if clean_up() drops
  // socket_ meanwhile.
  auto connection = socket_;
  if (!connection) throw Refusal(RELAY_DISCONNECTED);
  co_await connection->write(text);
}

awaitable<void> Runtime::control(const bj::object& value, std::string type, std::string key) {
  auto ex = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<RelayWaiter>(ex);
  Key entry{std::move(type), std::move(key)};
  // Registered before sending, so a reply that comes early still finds its waiter. A waiter
  // already present under the same type and key is replaced and no longer receives replies.
  waiters_[entry] = waiter;
  std::exception_ptr failure;
  try {
    co_await send(value);
    waiter->timer.expires_after(timings_.reply);
    auto [ec] = co_await waiter->timer.async_wait(tuple_awaitable);
    // Tested before `done`, because clean_up() sets both. With neither set, an error code means
    // the timer was cancelled from outside, and no error code means it ran out.
    if (waiter->error) {
      failure = waiter->error;
    } else if (!waiter->done) {
      if (ec) throw_aborted();  // the caller was cancelled
      throw Failure("timeout", "Relay reply timed out");
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Removes our own entry only: a newer waiter that replaced it keeps its place.
  auto it = waiters_.find(entry);
  if (it != waiters_.end() && it->second == waiter) waiters_.erase(it);
  // Rethrown only here, after the entry has been removed, so a failed request leaves nothing of
  // its own in waiters_.
  if (failure) std::rethrow_exception(failure);
}

awaitable<bj::object> Runtime::begin() {
  if (!connected() || !state_.desktop_endpoint()) throw Refusal("Desktop or relay disconnected");
  bj::object offer = pairings_.begin_pairing(timings_.wall_clock());
  bj::object request;
  request["type"] = "offer";
  request["pairingId"] = offer.at("pairingId");
  request["capabilityHash"] = sha256_hex(std::string(offer.at("capability").get_string()));
  // Milliseconds, cut to a whole number: an expiry of 12.3456 seconds is sent as 12345, so the
  // relay's limit is not later than the local one.
  request["expiresAt"] = static_cast<std::int64_t>(std::trunc(record_expiry(offer) * 1000));
  std::string type = "offered";
  std::string key(offer.at("pairingId").get_string());
  // The offer is returned only once the relay has confirmed it, so a capability is not shown for a
  // pairing the relay does not know.
  co_await control(request, type, key);
  co_return offer;
}

awaitable<bj::object> Runtime::approve(std::string pairing_id) {
  std::shared_ptr<Peer> peer;
  for (const auto& entry : peers_) {
    if (string_or_empty(entry.second->info(), "pairingId") == pairing_id) {
      peer = entry.second;
      break;
    }
  }
  if (!peer || !peer->ready()) throw Refusal("Phone disconnected");
  {
    std::lock_guard guard(pairings_.lock());
    auto* record = pairings_.pending().if_contains(pairing_id);
    auto* ready = record && record->is_object() ? record->get_object().if_contains("phoneReady") : nullptr;
    if (!ready || !ready->is_bool() || !ready->get_bool())
      throw Refusal("Phone identity persistence not confirmed");
  }
  // Passes the key this phone proved in its handshake, so the approval applies to that key and not
  // just to the pairing id. If the connection drops during finish_approval(), a resume that finds
  // the record "approved" runs that step again.
  bj::object device = pairings_.approve(pairing_id, peer->remote_hex(), timings_.wall_clock());
  reload_identity();
  co_await finish_approval(peer, device, false);
  bj::object result;
  result["approved"] = true;
  co_return result;
}

awaitable<void> Runtime::finish_approval(std::shared_ptr<Peer> peer, bj::object device, bool from_job) {
  reload_identity();
  std::string device_id = string_or_empty(device, "id");
  bool listed = false;
  {
    auto identity = this->identity();
    // The device must still be listed, under the key this phone proved. On a resumed pairing, time
    // has passed since the approval and the device may have been revoked.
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
  // The relay must know the credential's hash before the phone receives the credential, or the
  // phone's next connection could arrive too early.
  co_await control(request, type, key);
  bj::object approved;
  approved["type"] = "approved";
  approved["deviceId"] = device_id;
  approved["credential"] = string_or_empty(device, "credential");
  std::string text = json::write(approved, {.ascii = false, .spaced = true});
  co_await peer->send_message(text);
  // Changed only after the message has been sent. From here on frame() refuses further data on
  // this connection.
  peer->set_role("approved");
  // Stops the expiry timer, which would otherwise close the phone although it was approved. When
  // this runs as the peer's own job there is no such timer, and cancelling would hit this
  // coroutine.
  if (!from_job) peer->cancel_job();
}

awaitable<bj::object> Runtime::reject(std::string pairing_id) {
  pairings_.reject(pairing_id);
  bj::object request;
  request["type"] = "reject";
  request["pairingId"] = pairing_id;
  // Not confirmed: no reply type exists for it in handle(). Without a connection this throws, but
  // the local rejection above has already been made.
  co_await send(request);
  bj::object result;
  result["rejected"] = true;
  co_return result;
}

awaitable<bj::object> Runtime::revoke(std::string device_id) {
  // The local revocation and the cancelling of open connections come first, so they hold even if
  // the relay request below fails.
  pairings_.revoke(device_id);
  reload_identity();
  for (const auto& entry : peers_)
    if (string_or_empty(entry.second->info(), "deviceId") == device_id) entry.second->cancel();
  // When offline, nothing is sent now; connect_and_serve() sends a revoke for the ids in the
  // identity's "revoked" list after each connect.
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
  // Works on a copy, because close() suspends and the read loop may add or remove peers meanwhile,
  // which would invalidate an iteration over peers_.
  auto peers = peers_;
  for (auto& entry : peers) entry.second->cancel();
  for (auto& entry : peers) {
    if (!connected()) break;
    try {
      co_await entry.second->close(1013, "Desktop disconnected");
    } catch (const Refusal&) {
      break;  // the relay connection ended meanwhile; its end closes every phone connection
    } catch (const Failure&) {
      break;
    }
  }
  // Only the peers taken above: an "open" handled meanwhile is a new phone connection.
  std::erase_if(peers_, [&](const auto& entry) {
    // Compares the peer objects and not the ids, since the relay may have reused an id for a new
    // phone during the closes.
    return std::any_of(peers.begin(), peers.end(), [&](const auto& p) { return p.second == entry.second; });
  });
  // Peers whose cancelled job is still ending stay alive in retired_; the others are released with
  // the copy.
  for (auto& entry : peers) retire(std::move(entry.second));
}

}  // namespace velmora
