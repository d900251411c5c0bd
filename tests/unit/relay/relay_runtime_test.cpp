#include "relay/relay_runtime.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/aborted.hpp"
#include "async/event.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/json.hpp"
#include "relay/noise.hpp"
#include "relay/pairing_conversation.hpp"
#include "relay/secure_channel.hpp"
#include "relay/secure_messages.hpp"
#include "support/async/run.hpp"
#include "support/expect_errors.hpp"
#include "support/identity/gated_secret_items.hpp"
#include "support/identity/memory_secret_items.hpp"
#include "support/relay/scripted_relay.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using asio::awaitable;
using asio::use_awaitable;
using test_support::expect_refusal;
using test_support::GatedSecretItems;
using test_support::MemorySecretItems;
using test_support::ScriptedRelay;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

const std::string SERVICE_NAME = "test.velmora.host-v2";
// Nothing here opens this path. The test router records it, so that a test can tell which endpoint
// a session was given.
const fs::path DESKTOP = "/tmp/vl-desktop.sock";

// The length is passed explicitly, so zero bytes inside a key survive the conversion.
std::string raw(const noise::Key& k) { return std::string(reinterpret_cast<const char*>(k.data()), k.size()); }

class FakeHost final : public RelayHost {
 public:
  // An empty value plays a desktop that is not running. Tests reset it in mid-run to take the
  // desktop away at a chosen step.
  std::optional<fs::path> endpoint = DESKTOP;
  bj::object status;
  std::optional<fs::path> desktop_endpoint() const override { return endpoint; }
  void update_status(const bj::object& changes) override {
    // Changes are merged, and no update removes a member. A relayError therefore stays until a
    // test erases it, and its absence at the end proves that none was ever reported.
    for (const auto& member : changes) status[member.key()] = member.value();
  }
};

// The phone's side of one connection: our own channel as initiator, with its framing.
struct Phone {
  Phone(std::string connection_id) : id(std::move(connection_id)) {}
  // Each Phone gets a key pair of its own. A test that resumes a pairing on a new connection
  // copies the keys of the first Phone, because the static key is the phone's identity while the
  // id below names only the connection.
  noise::KeyPair keys = noise::KeyPair::generate();
  std::string id;
  // Empty until start() has run, since the channel needs the pattern and the host's key. The
  // methods that encrypt or decrypt use it unchecked, so the handshake comes first.
  std::optional<SecureChannel> channel;
  Messages messages;

  std::string key_hex() const { return to_hex(as_bytes(raw(keys.public_key))); }
  void start(noise::Pattern pattern, const std::string& host_public_hex) {
    channel.emplace(pattern, true, raw(keys.private_key), *from_hex(host_public_hex));
  }
  bj::object data(std::string_view noise_message) const {
    bj::object m;
    m["type"] = "data";
    m["id"] = id;
    m["data"] = base64_encode(noise_message);
    return m;
  }
  std::vector<bj::object> encrypt(std::string_view text) {
    std::vector<bj::object> out;
    auto frames = Messages::frames(text);
    std::string frame;
    while (frames.next(frame)) out.push_back(data(channel->encrypt(frame)));
    return out;
  }
  // A relay "data" message for this phone: the message it completes, if any.
  std::optional<std::string> take(const bj::object& message) {
    EXPECT_EQ(message.at("type").as_string(), "data");
    EXPECT_EQ(message.at("id").as_string(), id);
    return messages.read(channel->decrypt(*base64_decode(message.at("data").as_string())));
  }
};

// Strings come back without their quotes and other values as JSON text, so a test can compare
// either with a plain literal and gets something readable when the kind is unexpected.
std::string str(const bj::value& v) { return v.is_string() ? std::string(v.get_string()) : json::write(v); }

// A JSON object from keys and values in turn.
inline void fill(bj::object&) {}
template <typename V, typename... Rest>
void fill(bj::object& o, std::string_view key, const V& value, const Rest&... rest) {
  // Arguments are consumed in pairs, so an odd number does not compile. Boost.JSON keeps members
  // in insertion order, which lets the tests compare the written text of whole messages.
  o[key] = value;
  fill(o, rest...);
}
template <typename... Members>
bj::object object(const Members&... members) {
  bj::object o;
  fill(o, members...);
  return o;
}

// Completion of a task started beside the test body.
template <typename T>
struct Started {
  // Holds what the task left behind, so that a test can look at it while the task still runs or
  // long after. The value is set on success only; after a failure the error is set instead.
  explicit Started(asio::any_io_executor ex) : finished(ex) {}
  Event finished;
  bool done = false;
  std::exception_ptr error;
  std::optional<T> value;
  // Returns after a failure just as after a success and does not rethrow. A test has to look at
  // message() to learn which it was.
  awaitable<void> wait() { co_await finished.wait(); }
  // The failure's message, or empty when the task succeeded.
  std::string message() const {
    if (!error) return {};
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  // Names the kind of a Failure and gives "other" for every other exception, a Refusal included.
  // Call it only for a task that failed: rethrowing a null exception pointer is undefined.
  std::string kind() const {
    try {
      std::rethrow_exception(error);
    } catch (const Failure& f) {
      return std::string(to_string(f.kind()));
    } catch (...) {
      return "other";
    }
  }
};

template <typename T>
std::shared_ptr<Started<T>> start(asio::any_io_executor ex, awaitable<T> task) {
  // The completion handler shares ownership, so the outcome stays alive even if the test lets go
  // of it before the task has finished.
  auto outcome = std::make_shared<Started<T>>(ex);
  // The handler takes a value even when the task threw, so T needs a default constructor and
  // cannot be void. Tasks without a result are therefore wrapped to return an int.
  asio::co_spawn(ex, std::move(task), [outcome](std::exception_ptr e, T value) {
    outcome->done = true;
    outcome->error = e;
    if (!e) outcome->value = std::move(value);
    // Set last: whoever this wakes must find done, error and value already in place.
    outcome->finished.set();
  });
  return outcome;
}

// Waits in real time but leaves the io_context free, so the host goes on working meanwhile. A
// blocking sleep would stop both sides.
awaitable<void> pause(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_awaitable);
}

class RelayRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", relay.certificate().c_str(), 1);
    identity = store.ensure_identity();
    pairings = std::make_unique<Pairings>(store, relay.origin());
    timings.reconnect = 50ms;
    timings.reply = 3s;
    // Most tests end with a relay that no longer reads: the host's closing handshake gives up soon.
    timings.bounds.close = 200ms;
    timings.wall_clock = [this] { return wall_seconds() + wall_offset; };
    router = [this](PhoneLink& link, fs::path desktop) -> awaitable<void> {
      routed.push_back(desktop);
      links.push_back(&link);
      // Counts the session's end, after a teardown that takes a while and ignores cancellation, as
      // the real router's does.
      struct Ending {
        RelayRuntime& test;
        ~Ending() { ++test.router_ends; }
      } ending{*this};
      std::exception_ptr failure;
      try {
        co_await route(link);
      } catch (...) {
        failure = std::current_exception();
      }
      if (slow_teardown) {
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
        co_await t.async_wait(asio::as_tuple(use_awaitable));
      }
      if (failure) std::rethrow_exception(failure);
    };
  }
  void TearDown() override {
    gate.open();
    ::unsetenv("SSL_CERT_FILE");
  }

  // Until a registry write waits at the closed gate.
  awaitable<void> held_write() {
    for (int i = 0; i < 2000 && gate.waiting() == 0; ++i) co_await pause(5ms);
    EXPECT_EQ(gate.waiting(), 1);
  }

  awaitable<void> route(PhoneLink& link) {
      if (hold_router) {
        asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await forever.async_wait(use_awaitable);
      }
      for (;;) {
        auto text = co_await link.receive();
        if (!text) co_return;
        if (*text == "end") co_return;
        if (*text == "fail") throw Failure(FailureKind::desktop, "desktop went away");
        if (*text == "flood") {
          for (;;) co_await link.send(std::string(1 << 20, 'f'));
        }
        if (*text == "give up") {
          // A send the session stops waiting for, and then goes on.
          asio::steady_timer bound(co_await asio::this_coro::executor, 200ms);
          co_await (link.send("late") || bound.async_wait(use_awaitable));
          continue;
        }
        if (text->starts_with("big ")) {
          co_await link.send(std::string(std::stoul(text->substr(4)), 'g'));
          continue;
        }
        if (*text == "two") {
          // Two senders at once: a 100000-byte message and a short one.
          auto ex = co_await asio::this_coro::executor;
          auto big = start(ex, [](PhoneLink& l) -> awaitable<int> {
            co_await l.send(std::string(100000, 'b'));
            co_return 0;
          }(link));
          auto small = start(ex, [](PhoneLink& l) -> awaitable<int> {
            co_await l.send("small");
            co_return 0;
          }(link));
          co_await big->wait();
          co_await small->wait();
          continue;
        }
        co_await link.send("echo:" + *text);
      }
  }

  // The registry reads the identity once, as the service's start does: devices stored before this are
  // known to the runtime.
  Runtime& make() {
    runtime.reset();
    pairings = std::make_unique<Pairings>(store, relay.origin());
    runtime = std::make_unique<Runtime>(host, *pairings, relay.origin(), router, timings);
    return *runtime;
  }

  // Runs the runtime beside `body`; the body's end cancels the runtime and waits for it.
  void play(std::function<awaitable<void>()> body) {
    if (!runtime) make();
    auto ex = io.get_executor();
    std::exception_ptr body_error, run_error;
    bool run_done = false;
    // The slot ties stop to run(), so emitting the signal cancels the host but not the body. The
    // signal is a member of the fixture and therefore outlives the operation that is bound to it.
    asio::co_spawn(ex, runtime->run(), asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) {
                     run_done = true;
                     run_error = e;
                     // Taken at the very moment run() completes. A session that ended later would
                     // still raise router_ends but not this copy, and that difference shows
                     // whether the host waited.
                     ends_when_run_ended = router_ends;
                   }));
    // The body is a parameter of play(), so the lambda and its captures stay alive while the
    // coroutine made from it is suspended.
    asio::co_spawn(ex, body(), [&](std::exception_ptr e) {
      body_error = e;
      // Emitted whether the body finished or threw. Without it the host would go on reconnecting
      // and play() would run into its deadline.
      stop.emit(asio::cancellation_type::terminal);
    });
    // A test that hangs is stopped after 60 s and then reported through run_done. Cancelling the
    // timer also runs its handler, with an error, and in that case the context must not be
    // stopped.
    asio::steady_timer deadline(ex, 60s);
    deadline.async_wait([&](boost::system::error_code ec) {
      if (!ec) io.stop();
    });
    while (!run_done && !io.stopped()) io.run_one();
    deadline.cancel();
    // A stopped context runs nothing until it is restarted. The poll then lets handlers that are
    // already due finish, the timer's among them, while the locals they refer to still exist.
    io.restart();
    io.poll();
    ASSERT_TRUE(run_done) << "the runtime did not end after cancellation";
    if (body_error) {
      try {
        std::rethrow_exception(body_error);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "test body failed: " << e.what();
      }
    }
    EXPECT_FALSE(run_error) << "run() ended with a failure";
  }

  std::string host_id() const { return std::string(identity.at("hostId").as_string()); }
  std::string host_key() const { return std::string(identity.at("publicKey").as_string()); }

  // A device record for the phone's key, stored directly.
  std::string add_device(const Phone& phone) {
    // Every call makes a new id and a new credential, even for the same phone. The phone's public
    // key is what a later IK handshake is checked against.
    std::string id = new_uuid4();
    store.save_device(object("id", id, "publicKey", phone.key_hex(), "name", "Pixel", "credential", random_token()));
    return id;
  }

  // Sends an "open" the host refuses at once and collects everything up to its "close": every
  // message handled before it has then been answered.
  awaitable<std::vector<bj::object>> sync() {
    // A fresh number for each call keeps the closing message of one barrier from being taken for
    // that of another.
    std::string id = "sync-" + std::to_string(++syncs);
    {
      auto message = object("type", "open", "id", id, "role", "device", "deviceId", "none");
      co_await relay.send_json(message);
    }
    std::vector<bj::object> before;
    for (;;) {
      auto m = co_await relay.receive_json();
      // The barrier's own close is left out of the result. Everything else read on the way is used
      // up, so a caller that expects messages must take them from the list and cannot receive them
      // again.
      if (str(m.at("type")) == "close" && str(m.at("id")) == id) co_return before;
      before.push_back(std::move(m));
    }
  }

  awaitable<void> connect() {
    co_await relay.accept();
    // Accepting shows only that a connection exists. The barrier shows that the host has begun to
    // handle messages, and it also swallows any revocations replayed at the start.
    co_await sync();
  }

  awaitable<void> open(Phone& phone, bj::object extra) {
    bj::object message = object("type", "open", "id", phone.id);
    // Added after type and id, so the members of a test's message follow them in the text. A
    // member of the same name would replace the earlier one.
    for (const auto& m : extra) message[m.key()] = m.value();
    co_await relay.send_json(message);
  }

  // XX: three messages; IK: two. Returns when the phone's channel is ready and the host has taken
  // every handshake message.
  awaitable<void> handshake(Phone& phone, noise::Pattern pattern) {
    phone.start(pattern, host_key());
    co_await relay.send_json(phone.data(phone.channel->write_handshake()));
    auto reply = co_await relay.receive_json();
    EXPECT_EQ(reply.at("type"), "data");
    phone.channel->read_handshake(*base64_decode(reply.at("data").as_string()));
    if (pattern == noise::Pattern::XX) co_await relay.send_json(phone.data(phone.channel->write_handshake()));
    EXPECT_TRUE(phone.channel->ready());
  }

  // A device session for a stored device with the phone's key, its handshake completed.
  // Devices are stored before the runtime is made: it reads the registry once, as the service's does.
  void register_devices(std::initializer_list<Phone*> phones) {
    for (Phone* phone : phones) device_ids[phone] = add_device(*phone);
  }

  awaitable<void> open_device(Phone& phone) {
    auto message = object("role", "device", "deviceId", device_ids.at(&phone));
    co_await open(phone, message);
    co_await handshake(phone, noise::Pattern::IK);
  }

  awaitable<void> say(Phone& phone, std::string_view text) {
    // One relay message per frame: a short text takes one, while 100000 bytes take two.
    for (auto& m : phone.encrypt(text)) co_await relay.send_json(m);
  }

  // The next whole message to this phone.
  awaitable<std::string> hear(Phone& phone) {
    for (;;) {
      auto m = co_await relay.receive_json();
      // Anything but data, such as a close, ends the body with the message in the failure text.
      // Without this check a phone that was refused would leave the test waiting for its deadline.
      if (m.at("type") != "data") throw std::runtime_error("not data: " + json::write(m));
      if (auto text = phone.take(m)) co_return *text;
    }
  }

  awaitable<void> expect_close(const Phone& phone) {
    auto m = co_await relay.receive_json();
    // The whole text is compared, so a close that carried a code, a reason or any further member
    // would fail.
    EXPECT_EQ(json::write(m), json::write(object("type", "close", "id", phone.id)));
  }

  // An offer in the registry, as begin() makes it, without the relay.
  awaitable<bj::object> offer() { co_return co_await pairings->begin_pairing(timings.wall_clock()); }
  // The record once every registry write asked for so far has been applied.
  awaitable<bj::object> record(const bj::object& offer) {
    co_await pairings->settled();
    co_return pairings->pending().at(offer.at("pairingId").as_string()).as_object();
  }

  // The host's next message to the relay, of `type` and for this phone, answered with `reply`.
  awaitable<bj::object> answer(Phone& phone, std::string_view type, std::string_view reply) {
    auto request = co_await relay.receive_json();
    EXPECT_EQ(str(request.at("type")), type);
    EXPECT_EQ(str(request.at("id")), phone.id);
    auto message = object("type", reply, "id", phone.id);
    // The reply names the connection by its id and carries nothing else. The request goes back to
    // the caller, who checks its other members.
    co_await relay.send_json(message);
    co_return request;
  }

  // The relay's part of an approval: the host's "authorize" for this phone, answered; then the
  // phone's "approved". Returns both.
  awaitable<std::pair<bj::object, bj::object>> authorized(Phone& phone) {
    // The order is part of the check: the host asks the relay first and tells the phone only after
    // the answer. Were "approved" sent earlier, answer() would meet a data message and fail.
    auto authorize = co_await answer(phone, "authorize", "authorized");
    auto approved = json::parse(co_await hear(phone)).as_object();
    EXPECT_EQ(approved.at("type"), "approved");
    co_return std::pair{authorize, approved};
  }

  // Resumes a pairing on a new connection: open, XX handshake, a pairing request without a name.
  awaitable<void> resume(Phone& phone, std::string pairing_id) {
    {
      auto message = object("role", "pairing", "pairingId", pairing_id, "resume", true);
      co_await open(phone, message);
    }
    co_await handshake(phone, noise::Pattern::XX);
    co_await say(phone, R"({"type":"pairingRequest"})");
  }

  // Pairs a phone up to a claimed record with its recovery credential; returns that credential.
  awaitable<std::string> claim(Phone& phone, const bj::object& offer) {
    {
      auto message = object("role", "pairing", "pairingId", offer.at("pairingId"));
      co_await open(phone, message);
    }
    co_await handshake(phone, noise::Pattern::XX);
    co_await say(phone, R"({"type":"pairingRequest","name":"Pixel 9"})");
    auto recovery = co_await answer(phone, "recovery", "recoveryReady");
    auto pending = json::parse(co_await hear(phone)).as_object();
    std::string credential(pending.at("recoveryCredential").as_string());
    EXPECT_EQ(str(recovery.at("credentialHash")), sha256_hex(credential));
    co_return credential;
  }

  asio::io_context io;
  ScriptedRelay relay{io.get_executor()};
  MemorySecretItems items;
  GatedSecretItems gate{items};  // open unless a test closes it
  DeviceStore store{gate, SERVICE_NAME};
  std::unique_ptr<Pairings> pairings;
  bj::object identity;
  FakeHost host;
  RelayTimings timings;
  double wall_offset = 0;
  PhoneRouter router;
  bool hold_router = false;
  std::map<const Phone*, std::string> device_ids;  // by register_devices
  bool slow_teardown = false;  // the router's teardown takes 300 ms after its end
  int router_ends = 0;
  int ends_when_run_ended = -1;  // router_ends when run() returned
  asio::cancellation_signal stop;  // cancels run(); play() emits it when the body ends
  std::vector<fs::path> routed;
  std::vector<PhoneLink*> links;
  std::unique_ptr<Runtime> runtime;
  int syncs = 0;
};

// ---- origin and connection ----

TEST_F(RelayRuntime, OriginTable) {
  struct Case {
    std::string origin;
    std::string refusal;  // empty: accepted
    std::string kept;
  };
  const Case cases[] = {
      {"https://relay.example", "", "https://relay.example"},
      {"https://relay.example/", "", "https://relay.example"},
      {"https://relay.example:8443/", "", "https://relay.example:8443"},
      {"http://relay.example", "TLS relay required", ""},
      {"wss://relay.example", "TLS relay required", ""},
      {"https://relay.example/v2", "Invalid relay origin", ""},
      {"http://relay.example/v2", "Invalid relay origin", ""},
      {"https://relay.example/?a=1", "Invalid relay origin", ""},
      {"https://relay.example/#top", "Invalid relay origin", ""},
      {"https://user@relay.example", "Invalid relay origin", ""},
      {"https://", "Invalid relay origin", ""},
      {"relay.example", "Invalid relay origin", ""},
      {"", "Invalid relay origin", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    if (c.refusal.empty()) {
      Runtime r(host, *pairings, c.origin, router);
      EXPECT_EQ(r.origin(), c.kept);
      EXPECT_FALSE(r.connected());
    } else {
      expect_refusal([&] { Runtime r(host, *pairings, c.origin, router); }, c.refusal);
    }
  }
}

TEST_F(RelayRuntime, ConnectsWithBearerAndReplaysRevokedIdsBeforeReading) {
  auto record = store.identity();
  record["revoked"] = bj::array{"dev-a", "dev-b", "dev-c"};
  items.put(SERVICE_NAME, IDENTITY_ACCOUNT, encode_identity_record(record));
  play([&]() -> awaitable<void> {
    co_await relay.accept();
    // Sent before the host can have read anything: answered only after the replay.
    {
      auto message = object("type", "open", "id", "early", "role", "device", "deviceId", "x");
      co_await relay.send_json(message);
    }
    // The URL the host opens: the origin's authority and the host's path.
    EXPECT_EQ(relay.host, relay.origin().substr(std::string_view("https://").size()));
    EXPECT_EQ(relay.target, "/v2/hosts/" + host_id() + "/connect");
    EXPECT_EQ(relay.authorization, "Bearer " + std::string(identity.at("relayCredential").as_string()));
    for (const char* id : {"dev-a", "dev-b", "dev-c"})
      EXPECT_EQ(co_await relay.receive(), std::string(R"({"type":"revoke","deviceId":")") + id + "\"}");
    EXPECT_EQ(co_await relay.receive(), R"({"type":"close","id":"early"})");
    EXPECT_EQ(host.status.at("relayReady"), true);
    EXPECT_TRUE(runtime->connected());
    // The status record tells when the relay last spoke, on the wall clock.
    const double first = host.status.at("relayHeardAt").to_number<double>();
    EXPECT_NEAR(first, timings.wall_clock(), 5.0);
    wall_offset += 100;
    {
      auto message = object("type", "open", "id", "later", "role", "device", "deviceId", "x");
      co_await relay.send_json(message);
    }
    EXPECT_EQ(co_await relay.receive(), R"({"type":"close","id":"later"})");
    EXPECT_GE(host.status.at("relayHeardAt").to_number<double>(), first + 100);
  });
  EXPECT_EQ(host.status.at("relayReady"), false);
  EXPECT_FALSE(host.status.contains("relayError"));
}

TEST_F(RelayRuntime, UnknownTypesAndDataForUnknownIdsAreIgnored) {
  play([&]() -> awaitable<void> {
    co_await connect();
    co_await relay.send(R"({"type":"mystery","id":"p"})");
    co_await relay.send(R"({"type":"data","id":"nobody","data":"AAAA"})");
    co_await relay.send(R"({"type":"close","id":"nobody"})");
    co_await relay.send(R"({"type":"offered","pairingId":"never-asked"})");
    // The barrier proves two things: none of the four messages drew an answer, and the connection
    // is still in use afterwards.
    EXPECT_TRUE((co_await sync()).empty());
  });
  EXPECT_FALSE(host.status.contains("relayError"));
}

TEST_F(RelayRuntime, MalformedRelayMessagesEndTheConnectionAndItReconnects) {
  const char* cases[] = {"not json", "[1,2]", R"({"id":"x"})", R"({"type":7})", R"({"type":"open","id":"p"})",
                         R"({"type":"open","role":"device"})"};
  play([&]() -> awaitable<void> {
    // Each case ends its connection, so each needs a new one. The connect at the top of the loop
    // also proves that the host came back after the case before it.
    for (const char* text : cases) {
      co_await connect();
      co_await relay.send(text);
      EXPECT_TRUE(co_await relay.ended()) << text;
      EXPECT_EQ(host.status.at("relayError"), "protocol") << text;
      // Erased so that the next case has to set it again. Otherwise the first failure would
      // satisfy all later checks.
      host.status.erase("relayError");
    }
    co_await connect();  // reconnected once more
  });
}

TEST_F(RelayRuntime, RelayMessageOverOneMebibyteEndsTheConnection) {
  play([&]() -> awaitable<void> {
    co_await connect();
    // The text around the padding is 25 bytes long, so the message is five bytes below the limit.
    // The second message has a full limit of padding and is 25 bytes above it.
    std::string padding(Runtime::READ_LIMIT - 30, 'x');
    std::string fits = R"({"type":"mystery","p":")" + padding + "\"}";
    EXPECT_LE(fits.size(), Runtime::READ_LIMIT);
    co_await relay.send(fits);
    EXPECT_TRUE((co_await sync()).empty());
    co_await relay.send(R"({"type":"mystery","p":")" + std::string(Runtime::READ_LIMIT, 'x') + "\"}");
    EXPECT_TRUE(co_await relay.ended());
    EXPECT_EQ(host.status.at("relayError"), "protocol");
  });
}

TEST_F(RelayRuntime, CleanCloseByTheRelayRecordsNothingAndReconnects) {
  play([&]() -> awaitable<void> {
    co_await connect();
    co_await relay.close();
    co_await connect();
    EXPECT_FALSE(host.status.contains("relayError"));
  });
}

TEST_F(RelayRuntime, UntrustedCertificateIsATlsFailure) {
  // This relay is never connected to. Its certificate becomes the only one trusted, so the
  // handshake with the real relay has to fail.
  ScriptedRelay other(io.get_executor());
  ::setenv("SSL_CERT_FILE", other.certificate().c_str(), 1);
  play([&]() -> awaitable<void> {
    EXPECT_TRUE(co_await relay.accept_failing_handshake());
    ::setenv("SSL_CERT_FILE", relay.certificate().c_str(), 1);
    co_await connect();
    // The same runtime succeeded after the variable was changed back, so the trusted file has to
    // be looked up again for every attempt. The error of the first attempt stays in the status
    // after the success.
    EXPECT_EQ(host.status.at("relayError"), "tls");
  });
}

// ---- control requests and console actions ----

TEST_F(RelayRuntime, BeginRegistersTheOfferAndIgnoresRepliesForOtherKeys) {
  play([&]() -> awaitable<void> {
    co_await connect();
    auto begun = start(io.get_executor(), runtime->begin());
    auto request = co_await relay.receive_json();
    EXPECT_EQ(request.at("type"), "offer");
    EXPECT_EQ(request.size(), 4u);
    {
      auto message = object("type", "offered", "pairingId", "someone-else");
      co_await relay.send_json(message);
    }
    co_await sync();
    EXPECT_FALSE(begun->done);
    {
      auto message = object("type", "offered", "pairingId", request.at("pairingId"));
      co_await relay.send_json(message);
    }
    co_await begun->wait();
    EXPECT_EQ(begun->message(), "");
    const auto& offer = *begun->value;
    EXPECT_EQ(json::write(request),
              json::write(object("type", "offer", "pairingId", offer.at("pairingId"), "capabilityHash",
                                 sha256_hex(std::string(offer.at("capability").as_string())), "expiresAt",
                                 static_cast<std::int64_t>(offer.at("expiresAt").as_double() * 1000))));
    EXPECT_EQ((co_await record(offer)).at("state"), "offered");
  });
}

TEST_F(RelayRuntime, BeginNeedsTheRelayAndTheDesktop) {
  play([&]() -> awaitable<void> {
    // No connection has been accepted yet, so the relay is what is missing here. After the connect
    // the endpoint is removed and the desktop is missing; both give the same message.
    auto early = start(io.get_executor(), runtime->begin());
    co_await early->wait();
    EXPECT_EQ(early->message(), "Desktop or relay disconnected");
    co_await connect();
    host.endpoint.reset();
    auto later = start(io.get_executor(), runtime->begin());
    co_await later->wait();
    EXPECT_EQ(later->message(), "Desktop or relay disconnected");
  });
}

TEST_F(RelayRuntime, AReplyAfterTheWaitIsIgnored) {
  timings.reply = 200ms;
  play([&]() -> awaitable<void> {
    co_await connect();
    auto begun = start(io.get_executor(), runtime->begin());
    auto request = co_await relay.receive_json();
    co_await begun->wait();
    EXPECT_EQ(begun->message(), "Relay reply timed out");
    EXPECT_EQ(begun->kind(), "timeout");
    {
      auto message = object("type", "offered", "pairingId", request.at("pairingId"));
      co_await relay.send_json(message);
    }
    EXPECT_TRUE((co_await sync()).empty());
    EXPECT_TRUE(runtime->connected());
    // The stored offer stays.
    EXPECT_EQ(pairings->status(timings.wall_clock()).size(), 1u);
  });
}

TEST_F(RelayRuntime, RelayDropDuringBeginLeavesTheOutcomeUnconfirmed) {
  play([&]() -> awaitable<void> {
    co_await connect();
    auto begun = start(io.get_executor(), runtime->begin());
    co_await relay.receive_json();
    relay.drop();
    co_await begun->wait();
    EXPECT_EQ(begun->message(), "Relay disconnected; outcome unconfirmed");
    EXPECT_EQ(host.status.at("relayReady"), false);
    EXPECT_EQ(pairings->status(timings.wall_clock()).size(), 1u);
    co_await connect();  // a new connection after the pause
    EXPECT_EQ(host.status.at("relayReady"), true);
  });
}

TEST_F(RelayRuntime, RevokeWhileDisconnectedIsReplayedAtTheNextConnect) {
  Phone phone("p1");
  std::string device = add_device(phone);
  auto record = store.identity();
  record["revoked"] = bj::array{"dev-old"};
  items.put(SERVICE_NAME, IDENTITY_ACCOUNT, encode_identity_record(record));
  play([&]() -> awaitable<void> {
    auto revoked = start(io.get_executor(), runtime->revoke(device));
    // Finishes without any relay, because the revocation is stored locally and that is what
    // counts. The device is gone from the registry even before the first connection.
    co_await revoked->wait();
    EXPECT_EQ(revoked->message(), "");
    EXPECT_EQ(json::write(*revoked->value), R"({"revoked":true})");
    EXPECT_FALSE(runtime->identity()->at("devices").as_object().contains(device));
    co_await relay.accept();
    // Replayed in the order of storing: the older entry first, the new one appended behind it.
    EXPECT_EQ(co_await relay.receive(), R"({"type":"revoke","deviceId":"dev-old"})");
    EXPECT_EQ(co_await relay.receive(), R"({"type":"revoke","deviceId":")" + device + "\"}");
  });
}

TEST_F(RelayRuntime, RevokeCancelsTheDevicePeerAndWaitsForTheRelay) {
  Phone phone("p1");
  std::string device = add_device(phone);
  make();
  play([&]() -> awaitable<void> {
    co_await connect();
    {
      auto message = object("role", "device", "deviceId", device);
      co_await open(phone, message);
    }
    co_await handshake(phone, noise::Pattern::IK);
    auto revoked = start(io.get_executor(), runtime->revoke(device));
    auto request = co_await relay.receive();
    EXPECT_EQ(request, R"({"type":"revoke","deviceId":")" + device + "\"}");
    {
      auto message = object("type", "revoked", "deviceId", device);
      co_await relay.send_json(message);
    }
    co_await revoked->wait();
    EXPECT_EQ(revoked->message(), "");
    // The cancelled peer answers its next data with a close.
    co_await say(phone, "hello");
    co_await expect_close(phone);
  });
}

// ---- device peers ----

TEST_F(RelayRuntime, DeviceHandshakeIsAnsweredAtOnceAndStartsTheRouter) {
  Phone phone("p1");
  std::string device = add_device(phone);
  make();
  play([&]() -> awaitable<void> {
    co_await connect();
    {
      auto message = object("role", "device", "deviceId", device);
      co_await open(phone, message);
    }
    co_await handshake(phone, noise::Pattern::IK);
    co_await say(phone, "hello");
    EXPECT_EQ(co_await hear(phone), "echo:hello");
    co_await say(phone, "你好");
    EXPECT_EQ(co_await hear(phone), "echo:你好");
    EXPECT_EQ(routed, std::vector<fs::path>{DESKTOP});
  });
}

TEST_F(RelayRuntime, OpenRefusals) {
  Phone known("p-known");
  std::string device = add_device(known);
  make();
  play([&]() -> awaitable<void> {
    co_await connect();
    Phone stranger("p-unknown");
    {
      auto message = object("role", "device", "deviceId", new_uuid4());
      co_await open(stranger, message);
    }
    co_await expect_close(stranger);
    // Another role without a device has no key to pin: "Remote identity required".
    Phone odd("p-odd");
    {
      auto message = object("role", "approved");
      co_await open(odd, message);
    }
    co_await expect_close(odd);

    host.endpoint.reset();
    {
      auto message = object("role", "device", "deviceId", device);
      co_await open(known, message);
    }
    co_await expect_close(known);
    Phone pairing("p-pairing");
    auto o = co_await offer();
    {
      auto message = object("role", "pairing", "pairingId", o.at("pairingId"));
      co_await open(pairing, message);
    }
    co_await expect_close(pairing);
    EXPECT_TRUE(routed.empty());
  });
}

TEST_F(RelayRuntime, DeviceWithAnotherStaticKeyIsClosed) {
  Phone registered("p1");
  std::string device = add_device(registered);
  make();
  play([&]() -> awaitable<void> {
    co_await connect();
    Phone impostor("p1");
    {
      auto message = object("role", "device", "deviceId", device);
      co_await open(impostor, message);
    }
    impostor.start(noise::Pattern::IK, host_key());
    co_await relay.send_json(impostor.data(impostor.channel->write_handshake()));
    co_await expect_close(impostor);
    // Its further data fails the same way.
    co_await relay.send_json(impostor.data("more"));
    co_await expect_close(impostor);
    EXPECT_TRUE(routed.empty());
  });
}

TEST_F(RelayRuntime, DesktopLostDuringTheHandshakeClosesTheConnection) {
  Phone phone("p1");
  std::string device = add_device(phone);
  make();
  play([&]() -> awaitable<void> {
    co_await connect();
    {
      auto message = object("role", "device", "deviceId", device);
      co_await open(phone, message);
    }
    co_await sync();
    host.endpoint.reset();
    phone.start(noise::Pattern::IK, host_key());
    co_await relay.send_json(phone.data(phone.channel->write_handshake()));
    auto reply = co_await relay.receive_json();
    EXPECT_EQ(reply.at("type"), "data");
    co_await expect_close(phone);
    EXPECT_TRUE(routed.empty());
  });
}

TEST_F(RelayRuntime, NinthWaitingMessageClosesTheConnection) {
  Phone phone("p1");
  std::string device = add_device(phone);
  hold_router = true;
  make();
  play([&]() -> awaitable<void> {
    co_await connect();
    {
      auto message = object("role", "device", "deviceId", device);
      co_await open(phone, message);
    }
    co_await handshake(phone, noise::Pattern::IK);
    for (int i = 0; i < 8; ++i) co_await say(phone, "m" + std::to_string(i));
    EXPECT_TRUE((co_await sync()).empty());
    co_await say(phone, "m8");
    co_await expect_close(phone);
  });
}

TEST_F(RelayRuntime, MalformedPhoneDataClosesOnlyThatPhone) {
  Phone phone("p1");
  std::string device = add_device(phone);
  make();
  play([&]() -> awaitable<void> {
    co_await connect();
    {
      auto message = object("role", "device", "deviceId", device);
      co_await open(phone, message);
    }
    co_await handshake(phone, noise::Pattern::IK);
    co_await relay.send(R"({"type":"data","id":"p1","data":"not base64!"})");
    co_await expect_close(phone);
    co_await relay.send(R"({"type":"data","id":"p1"})");
    co_await expect_close(phone);
    EXPECT_TRUE(runtime->connected());
    EXPECT_FALSE(host.status.contains("relayError"));
  });
}

TEST_F(RelayRuntime, InvalidUtf8FromADeviceClosesIt) {
  Phone phone("p1");
  std::string device = add_device(phone);
  make();
  play([&]() -> awaitable<void> {
    co_await connect();
    {
      auto message = object("role", "device", "deviceId", device);
      co_await open(phone, message);
    }
    co_await handshake(phone, noise::Pattern::IK);
    co_await say(phone, "\xff\xfe");
    co_await expect_close(phone);
  });
}

TEST_F(RelayRuntime, CloseSendsExactlyOneRelayMessage) {
  Phone phone("p1");
  std::string device = add_device(phone);
  make();
  play([&]() -> awaitable<void> {
    co_await connect();
    {
      auto message = object("role", "device", "deviceId", device);
      co_await open(phone, message);
    }
    co_await handshake(phone, noise::Pattern::IK);
    co_await say(phone, "hello");
    co_await hear(phone);
    if (links.size() != 1) {
      ADD_FAILURE() << "links: " << links.size();
      co_return;
    }
    co_await links[0]->close(4001, "some reason");
    co_await expect_close(phone);
    EXPECT_TRUE((co_await sync()).empty());
    // The peer is still there: the relay's own close removes it.
    co_await say(phone, "again");
    EXPECT_EQ(co_await hear(phone), "echo:again");
  });
}

TEST_F(RelayRuntime, LargeMessageLeavesWholeWhileAnotherTaskSends) {
  Phone phone("p1");
  std::string device = add_device(phone);
  make();
  play([&]() -> awaitable<void> {
    co_await connect();
    {
      auto message = object("role", "device", "deviceId", device);
      co_await open(phone, message);
    }
    co_await handshake(phone, noise::Pattern::IK);
    co_await say(phone, "two");
    std::vector<bj::object> data;
    for (int i = 0; i < 3; ++i) data.push_back(co_await relay.receive_json());
    // Frames of one message are contiguous, so each completes before the other begins.
    std::vector<std::string> got;
    for (auto& m : data)
      if (auto text = phone.take(m)) got.push_back(*text);
    if (got.size() != 2) {
      ADD_FAILURE() << "messages: " << got.size();
      co_return;
    }
    bool big_first = got[0].size() == 100000;
    EXPECT_EQ(got[big_first ? 0 : 1], std::string(100000, 'b'));
    EXPECT_EQ(got[big_first ? 1 : 0], "small");
    // The big one took two relay messages, in order.
    auto first_frame_of_big = big_first ? 0 : 1;
    EXPECT_FALSE(phone.messages.collected());
    EXPECT_EQ(data[first_frame_of_big].at("type"), "data");
  });
}

// A writer whose cancellation comes in the very turn the writer before it hands over (a phone's "close"
// handled as a write ends): nothing is written for it, and no write bound of its own is left armed to
// cut the healthy connection once the bound has run out.
TEST_F(RelayRuntime, AWriteCancelledAsItsTurnArrivesLeavesTheConnectionAlone) {
  auto ex = io.get_executor();
  RelayBounds bounds;
  bounds.write = 300ms;
  bounds.close = 200ms;
  RelayEndpoint endpoint{"localhost", std::to_string(relay.port()), false,
                         "localhost:" + std::to_string(relay.port()), "/v2/hosts/h/connect", "token"};
  auto body = [&]() -> awaitable<int> {
    auto opening = start(ex, RelayConnection::open(ex, endpoint, bounds, 1 << 20));
    co_await relay.accept();
    co_await opening->wait();
    auto connection = *opening->value;
    std::optional<testing::Cancellable> second;
    auto first_writer = [&]() -> awaitable<int> {
      co_await connection->write("first");
      second->cancel();  // the hand-over to `second` happened as this write ended
      co_return 0;
    };
    auto first = start(ex, first_writer());
    second.emplace(io, connection->write(std::string_view("second"), 7));
    co_await first->wait();
    co_await pause(2 * bounds.write);
    EXPECT_TRUE(second->finished && aborted(second->error));
    EXPECT_FALSE(connection->broken());
    co_await connection->write("third");
    EXPECT_EQ(co_await relay.receive(), "first");
    EXPECT_EQ(co_await relay.receive(), "third");
    co_await connection->close();
    co_return 0;
  };
  testing::run_until_done(io, body());
}

// The test relay itself: a send while it is still upgrading a connection must not write on the stream
// (it would overlap the TLS handshake or the 101 response); it is refused until the upgrade is done.
TEST_F(RelayRuntime, TheTestRelaySendsOnlyOnAnUpgradedConnection) {
  auto ex = io.get_executor();
  RelayEndpoint endpoint{"localhost", std::to_string(relay.port()), false,
                         "localhost:" + std::to_string(relay.port()), "/v2/hosts/h/connect", "token"};
  auto body = [&]() -> awaitable<int> {
    auto opening = start(ex, RelayConnection::open(ex, endpoint, timings.bounds, 1 << 20));
    auto accepting = start(ex, [](ScriptedRelay& r) -> awaitable<int> {
      co_await r.accept();
      co_return 0;
    }(relay));
    int refused = 0;
    while (!accepting->done) {
      try {
        co_await relay.send("early");
      } catch (const std::runtime_error&) {
        ++refused;
      }
      co_await pause(0ms);
    }
    EXPECT_FALSE(accepting->error);
    co_await opening->wait();
    EXPECT_FALSE(opening->error);
    EXPECT_GT(refused, 0);
    if (opening->error) co_return 0;
    auto connection = *opening->value;
    co_await relay.send("hello");
    std::optional<std::string> text;
    while ((text = co_await connection->read()) && *text == "early") {
    }
    EXPECT_EQ(text, "hello");
    connection->cut();
    co_return 0;
  };
  testing::run_until_done(io, body());
}

// One phone's send gives up while another phone's bulk transfer holds the relay connection (the relay
// is slow to read). Nothing of the abandoned message may have used the channel: the session's next
// message still decrypts.
TEST_F(RelayRuntime, ASendGivenUpWhileWaitingForItsTurnLeavesNoGapInTheChannel) {
  Phone a("a"), b("b");
  register_devices({&a, &b});
  make();
  play([&]() -> awaitable<void> {
    co_await connect();
    co_await open_device(a);
    co_await open_device(b);
    co_await say(b, "big 8388608");
    co_await pause(500ms);  // b's transfer fills the socket: the relay reads nothing meanwhile
    co_await say(a, "give up");
    co_await pause(500ms);
    co_await say(a, "after");
    std::optional<std::string> for_a;
    bool big_heard = false;
    while (!for_a || !big_heard) {
      auto m = co_await relay.receive_json();
      if (str(m.at("id")) == "b") {
        if (auto text = b.take(m)) big_heard = text->size() == 8388608;
        continue;
      }
      auto text = a.take(m);  // throws when a nonce was skipped
      if (text && *text != "late") for_a = *text;
    }
    EXPECT_EQ(for_a, "echo:after");
  });
}

// A relay that floods padded opens for a paired device and never goes on with them: each is closed (by
// the next open, past the cap, or at the handshake deadline), the table stays small, and the phone already
// connected is served throughout; each open replaces the device's earlier one still in its handshake.
TEST_F(RelayRuntime, ARelayFloodingOpensLeavesPeersBoundedAndPhonesServed) {
  Phone served("a"), flooded("b");
  register_devices({&served, &flooded});
  // More paired devices than connections may wait for their handshake at once.
  std::deque<Phone> others;
  for (std::size_t i = 0; i < Runtime::HANDSHAKING_PEERS + 8; ++i) {
    others.emplace_back("o" + std::to_string(i));
    device_ids[&others.back()] = add_device(others.back());
  }
  timings.handshake = 300ms;
  make();
  play([&]() -> awaitable<void> {
    co_await connect();
    co_await open_device(served);
    constexpr int OPENS = 200;
    std::size_t most = 0;
    const std::string padding(64 * 1024, 'x');
    for (int i = 0; i < OPENS; ++i) {
      const Phone& target = i % 5 == 0 ? flooded : others[i % others.size()];
      auto message = object("type", "open", "id", "f" + std::to_string(i), "role", "device", "deviceId",
                            device_ids.at(&target), "padding", padding);
      co_await relay.send_json(message);
      most = std::max(most, runtime->peer_count());
    }
    co_await say(served, "hi");
    int closes = 0;
    std::optional<std::string> echo;
    while (closes < OPENS || !echo) {
      auto m = co_await relay.receive_json();
      most = std::max(most, runtime->peer_count());
      if (str(m.at("type")) == "close") {
        ++closes;
        continue;
      }
      if (auto text = served.take(m)) echo = *text;
    }
    EXPECT_EQ(echo, "echo:hi");
    EXPECT_LE(most, Runtime::HANDSHAKING_PEERS + 1);
    EXPECT_EQ(runtime->peer_count(), 1u);
    // The flooded device's own phone still gets in, and a session of the served phone on a second
    // connection goes on beside the first.
    co_await open_device(flooded);
    Phone again("a2");
    again.keys = served.keys;
    device_ids[&again] = device_ids.at(&served);
    co_await open_device(again);
    for (Phone* phone : {&flooded, &again, &served}) {
      co_await say(*phone, "back");
      EXPECT_EQ(co_await hear(*phone), "echo:back");
    }
    EXPECT_EQ(runtime->peer_count(), 3u);
  });
}

// Closed connections stay in the table for their late data until the relay confirms the close; a relay
// that never confirms one does not grow the table without end.
TEST_F(RelayRuntime, ClosedConnectionsTheRelayNeverConfirmsAreCapped) {
  Phone phone("p");
  register_devices({&phone});
  make();
  play([&]() -> awaitable<void> {
    co_await connect();
    constexpr int CLOSED = 2 * Runtime::CLOSED_PEERS;
    for (int i = 0; i < CLOSED; ++i) {
      std::string id = "c" + std::to_string(i);
      auto message = object("type", "open", "id", id, "role", "device", "deviceId", device_ids.at(&phone));
      co_await relay.send_json(message);
      co_await relay.send(R"({"type":"data","id":")" + id + R"(","data":"not base64!"})");
    }
    auto before = co_await sync();
    EXPECT_EQ(before.size(), static_cast<std::size_t>(CLOSED)) << "each is closed";
    EXPECT_LE(runtime->peer_count(), Runtime::CLOSED_PEERS);
    // The newest ones are kept: their late data is still answered with a close.
    co_await relay.send(R"({"type":"data","id":"c)" + std::to_string(CLOSED - 1) + R"(","data":"x"})");
    auto late = co_await sync();
    EXPECT_EQ(late.size(), 1u);
    if (!late.empty()) EXPECT_EQ(str(late[0].at("id")), "c" + std::to_string(CLOSED - 1));
  });
}

TEST_F(RelayRuntime, RouterEndClosesTheConnectionAndRecordsItsFailure) {
  Phone one("p1"), two("p2");
  std::string device1 = add_device(one);
  std::string device2 = add_device(two);
  make();
  play([&]() -> awaitable<void> {
    co_await connect();
    {
      auto message = object("role", "device", "deviceId", device1);
      co_await open(one, message);
    }
    co_await handshake(one, noise::Pattern::IK);
    co_await say(one, "end");
    co_await expect_close(one);
    EXPECT_FALSE(host.status.contains("relayError"));
    {
      auto message = object("role", "device", "deviceId", device2);
      co_await open(two, message);
    }
    co_await handshake(two, noise::Pattern::IK);
    co_await say(two, "fail");
    co_await expect_close(two);
    EXPECT_EQ(host.status.at("relayError"), "desktop");
  });
}

TEST_F(RelayRuntime, ClosePeersCancelsAndClosesEveryPeer) {
  Phone one("p1"), two("p2");
  std::string device1 = add_device(one);
  std::string device2 = add_device(two);
  make();
  play([&]() -> awaitable<void> {
    co_await connect();
    {
      auto message = object("role", "device", "deviceId", device1);
      co_await open(one, message);
    }
    co_await handshake(one, noise::Pattern::IK);
    {
      auto message = object("role", "device", "deviceId", device2);
      co_await open(two, message);
    }
    co_await handshake(two, noise::Pattern::IK);
    auto closed = start(io.get_executor(), [](Runtime& r) -> awaitable<int> {
      co_await r.close_peers();
      co_return 0;
    }(*runtime));
    co_await closed->wait();
    EXPECT_EQ(closed->message(), "");
    co_await expect_close(one);
    co_await expect_close(two);
    // Gone from the table: their data is ignored now.
    co_await say(one, "hello");
    EXPECT_TRUE((co_await sync()).empty());
  });
}

// ---- pairing conversation ----

TEST_F(RelayRuntime, PairingFromRequestToApproval) {
  play([&]() -> awaitable<void> {
    co_await connect();
    auto o = co_await offer();
    Phone phone("p1");
    std::string credential = co_await claim(phone, o);
    auto claimed = (co_await record(o));
    EXPECT_EQ(claimed.at("state"), "claimed");
    EXPECT_EQ(str(claimed.at("recoveryCredential")), credential);
    EXPECT_EQ(str(claimed.at("device").at("publicKey")), phone.key_hex());
    EXPECT_EQ(claimed.at("device").at("name"), "Pixel 9");

    auto early = start(io.get_executor(), runtime->approve(std::string(o.at("pairingId").as_string())));
    co_await early->wait();
    EXPECT_EQ(early->message(), "Phone identity persistence not confirmed");

    co_await say(phone, R"({"type": "pairingReady"})");
    EXPECT_TRUE((co_await sync()).empty());
    EXPECT_EQ((co_await record(o)).at("phoneReady"), true);

    auto approved = start(io.get_executor(), runtime->approve(std::string(o.at("pairingId").as_string())));
    auto authorize = co_await answer(phone, "authorize", "authorized");
    std::string device_id(authorize.at("deviceId").as_string());
    std::string text = co_await hear(phone);
    co_await approved->wait();
    EXPECT_EQ(approved->message(), "");
    EXPECT_EQ(json::write(*approved->value), R"({"approved":true})");
    const auto& device = runtime->identity()->at("devices").at(device_id).as_object();
    EXPECT_EQ(text, R"({"type": "approved", "deviceId": ")" + device_id + R"(", "credential": ")" +
                        std::string(device.at("credential").as_string()) + "\"}");
    EXPECT_EQ(str(authorize.at("credentialHash")), sha256_hex(std::string(device.at("credential").as_string())));
    EXPECT_EQ((co_await record(o)).at("state"), "approved");

    // An approved connection takes no further message.
    co_await say(phone, R"({"type":"pairingReady"})");
    co_await expect_close(phone);
  });
}

// Each confirmation used to rewrite the whole identity record: one write when phoneReady changes,
// and one confirmation per connection.
TEST_F(RelayRuntime, ReadyIsWrittenOnceAndAcceptedOncePerConnection) {
  play([&]() -> awaitable<void> {
    co_await connect();
    auto o = co_await offer();
    std::string pairing_id(o.at("pairingId").as_string());
    Phone phone("p1");
    co_await claim(phone, o);
    co_await pairings->settled();
    int before = items.stores();
    co_await say(phone, R"({"type": "pairingReady"})");
    EXPECT_TRUE((co_await sync()).empty());
    co_await pairings->settled();
    EXPECT_EQ(items.stores(), before + 1);
    EXPECT_EQ((co_await record(o)).at("phoneReady"), true);

    co_await say(phone, R"({"type": "pairingReady"})");
    co_await expect_close(phone);
    co_await pairings->settled();
    EXPECT_EQ(items.stores(), before + 1);

    // A resumed connection may confirm again; the record already says so and nothing is written.
    Phone again("p2");
    again.keys = phone.keys;
    co_await resume(again, pairing_id);
    co_await hear(again);
    co_await say(again, R"({"type": "pairingReady"})");
    EXPECT_TRUE((co_await sync()).empty());
    co_await pairings->settled();
    EXPECT_EQ(items.stores(), before + 1);
    EXPECT_EQ((co_await record(o)).at("phoneReady"), true);
  });
}

// The secret store holds its writes (a Keychain prompt waiting for its owner): the claim, the
// confirmation and the owner's approval wait for it, and nothing else does.
TEST_F(RelayRuntime, AStoreThatHoldsItsWritesHoldsUpNoOtherPhone) {
  Phone device("d1");
  register_devices({&device});
  play([&]() -> awaitable<void> {
    co_await connect();
    co_await open_device(device);
    auto o = co_await offer();
    std::string pairing_id(o.at("pairingId").as_string());
    Phone phone("p1");
    {
      auto message = object("role", "pairing", "pairingId", pairing_id);
      co_await open(phone, message);
    }
    co_await handshake(phone, noise::Pattern::XX);

    gate.close();
    co_await say(phone, R"({"type":"pairingRequest","name":"Pixel"})");
    co_await held_write();
    co_await say(device, "while the claim is written");
    EXPECT_EQ(co_await hear(device), "echo:while the claim is written");
    gate.open();
    co_await answer(phone, "recovery", "recoveryReady");
    co_await hear(phone);

    co_await say(phone, R"({"type": "pairingReady"})");
    EXPECT_TRUE((co_await sync()).empty());
    co_await pairings->settled();  // the confirmation written
    gate.close();
    auto approved = start(io.get_executor(), runtime->approve(pairing_id));
    co_await held_write();
    co_await say(device, "while the approval is written");
    EXPECT_EQ(co_await hear(device), "echo:while the approval is written");
    // A second action on the record waits for the first and is decided on its result.
    auto rejected = start(io.get_executor(), runtime->reject(pairing_id));
    EXPECT_TRUE((co_await sync()).empty());
    EXPECT_FALSE(approved->done);
    EXPECT_FALSE(rejected->done);
    EXPECT_EQ(pairings->pending().at(pairing_id).at("state"), "claimed");  // as stored
    gate.open();
    co_await authorized(phone);
    co_await approved->wait();
    EXPECT_EQ(approved->message(), "");
    co_await rejected->wait();
    EXPECT_EQ(rejected->message(), "Pairing unavailable");
    EXPECT_TRUE(runtime->connected());
  });
}

TEST_F(RelayRuntime, PairingPendingIsWrittenWithSpacedSeparators) {
  play([&]() -> awaitable<void> {
    co_await connect();
    auto o = co_await offer();
    Phone phone("p1");
    {
      auto message = object("role", "pairing", "pairingId", o.at("pairingId"));
      co_await open(phone, message);
    }
    co_await handshake(phone, noise::Pattern::XX);
    co_await say(phone, R"({"type":"pairingRequest","name":"Pixel"})");
    co_await answer(phone, "recovery", "recoveryReady");
    std::string text = co_await hear(phone);
    EXPECT_EQ(text, R"({"type": "pairingPending", "recoveryCredential": ")" +
                        std::string((co_await record(o)).at("recoveryCredential").as_string()) + "\"}");
  });
}

TEST_F(RelayRuntime, PairingConversationRefusals) {
  struct Case {
    const char* name;
    std::vector<std::string> messages;  // the last one is refused
  };
  const Case cases[] = {
      {"ready before claim", {R"({"type":"pairingReady"})"}},
      {"not an object", {R"(["pairingRequest"])"}},
      {"not json", {"pairingRequest"}},
      {"unknown type", {R"({"type":"hello"})"}},
      {"second request", {R"({"type":"pairingRequest","name":"A"})", R"({"type":"pairingRequest","name":"A"})"}},
      {"long name", {R"({"type":"pairingRequest","name":")" + std::string(81, 'n') + "\"}"}},
      {"name not text", {R"({"type":"pairingRequest","name":5})"}},
  };
  play([&]() -> awaitable<void> {
    co_await connect();
    int n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto o = co_await offer();
      Phone phone("p" + std::to_string(++n));
      {
        auto message = object("role", "pairing", "pairingId", o.at("pairingId"));
        co_await open(phone, message);
      }
      co_await handshake(phone, noise::Pattern::XX);
      for (const auto& m : c.messages) co_await say(phone, m);
      // The close, in the order the host handled the messages; a claim's recovery request, sent once its
      // write is done, may come before or after it.
      auto got = co_await sync();
      // A claim's write may still be under way: its recovery request goes out before the next case.
      co_await pairings->settled();
      auto later = co_await sync();
      got.insert(got.end(), later.begin(), later.end());
      auto close = json::write(object("type", "close", "id", phone.id));
      EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](const bj::object& m) { return json::write(m) == close; }))
          << "no close";
    }
  });
}

TEST_F(RelayRuntime, ReadyFromAnotherKeyForTheSamePairingIsRefused) {
  play([&]() -> awaitable<void> {
    co_await connect();
    auto o = co_await offer();
    Phone first("p1");
    co_await claim(first, o);
    Phone second("p2");
    {
      auto message = object("role", "pairing", "pairingId", o.at("pairingId"));
      co_await open(second, message);
    }
    co_await handshake(second, noise::Pattern::XX);
    co_await say(second, R"({"type":"pairingReady"})");
    co_await expect_close(second);
    EXPECT_FALSE((co_await record(o)).contains("phoneReady"));
  });
}

TEST_F(RelayRuntime, RequestAfterExpiryIsRefused) {
  play([&]() -> awaitable<void> {
    co_await connect();
    auto o = co_await offer();
    Phone phone("p1");
    {
      auto message = object("role", "pairing", "pairingId", o.at("pairingId"));
      co_await open(phone, message);
    }
    co_await handshake(phone, noise::Pattern::XX);
    wall_offset = 121;
    co_await say(phone, R"({"type":"pairingRequest","name":"Pixel"})");
    co_await expect_close(phone);
    EXPECT_EQ((co_await record(o)).at("state"), "offered");
  });
}

TEST_F(RelayRuntime, UnapprovedPairingIsClosedAtExpiry) {
  play([&]() -> awaitable<void> {
    co_await connect();
    auto o = co_await offer();
    wall_offset = 119.5;  // the claim happens half a second before the offer expires
    Phone phone("p1");
    {
      auto message = object("role", "pairing", "pairingId", o.at("pairingId"));
      co_await open(phone, message);
    }
    co_await handshake(phone, noise::Pattern::XX);
    co_await say(phone, R"({"type":"pairingRequest","name":"Pixel"})");
    auto recovery = co_await relay.receive_json();
    EXPECT_EQ(recovery.at("type"), "recovery");
    co_await expect_close(phone);
  });
}

TEST_F(RelayRuntime, ApprovalStopsTheExpiryJob) {
  play([&]() -> awaitable<void> {
    co_await connect();
    auto o = co_await offer();
    wall_offset = 119;  // claimed one second before the offer expires
    Phone phone("p1");
    co_await claim(phone, o);
    co_await say(phone, R"({"type": "pairingReady"})");
    EXPECT_TRUE((co_await sync()).empty());
    auto approved = start(io.get_executor(), runtime->approve(std::string(o.at("pairingId").as_string())));
    co_await authorized(phone);
    co_await approved->wait();
    EXPECT_EQ(approved->message(), "");
    co_await pause(std::chrono::milliseconds(1500));  // past the offer's expiry
    EXPECT_TRUE((co_await sync()).empty());  // no close for the approved phone
  });
}

TEST_F(RelayRuntime, ApproveTakesTheLiveConnectionNotAClosedOneBeforeIt) {
  play([&]() -> awaitable<void> {
    co_await connect();
    auto o = co_await offer();
    std::string pairing_id(o.at("pairingId").as_string());
    Phone phone("p1");
    co_await claim(phone, o);
    co_await say(phone, R"({"type": "pairingReady"})");
    EXPECT_TRUE((co_await sync()).empty());
    // The host ends p1; until the relay confirms, p1 stays in the table ahead of the resumed one.
    co_await relay.send(R"({"type":"data","id":"p1","data":"not base64!"})");
    co_await expect_close(phone);
    Phone again("p2");
    again.keys = phone.keys;
    co_await resume(again, pairing_id);
    co_await hear(again);
    co_await say(again, R"({"type": "pairingReady"})");
    EXPECT_TRUE((co_await sync()).empty());
    auto approved = start(io.get_executor(), runtime->approve(pairing_id));
    co_await authorized(again);  // p2, not p1
    co_await approved->wait();
    EXPECT_EQ(approved->message(), "");
  });
}

TEST_F(RelayRuntime, ResumeCases) {
  play([&]() -> awaitable<void> {
    co_await connect();
    // A claimed pairing resumed with the same key: the same recovery credential again.
    auto o = co_await offer();
    Phone phone("p1");
    std::string credential = co_await claim(phone, o);
    {
      auto message = object("type", "close", "id", "p1");
      co_await relay.send_json(message);
    }
    Phone again("p2");
    again.keys = phone.keys;
    co_await resume(again, std::string(o.at("pairingId").as_string()));
    auto pending = json::parse(co_await hear(again)).as_object();
    EXPECT_EQ(str(pending.at("recoveryCredential")), credential);

    // Another key: mismatch.
    Phone other("p3");
    co_await resume(other, std::string(o.at("pairingId").as_string()));
    co_await expect_close(other);

    // Never claimed: mismatch as well.
    auto fresh = co_await offer();
    Phone never("p4");
    co_await resume(never, std::string(fresh.at("pairingId").as_string()));
    co_await expect_close(never);

    // Approved while the phone was away: resuming repeats the authorization, then "approved".
    co_await say(again, R"({"type":"pairingReady"})");
    co_await sync();
    {
      auto message = object("type", "close", "id", "p2");
      co_await relay.send_json(message);
    }
    std::string pairing_id(o.at("pairingId").as_string());
    co_await pairings->approve(pairing_id, phone.key_hex(), timings.wall_clock());
    Phone back("p5");
    back.keys = phone.keys;
    co_await resume(back, pairing_id);
    auto [authorize, approved] = co_await authorized(back);
    EXPECT_EQ(approved.at("deviceId"), authorize.at("deviceId"));

    // After the offer's expiry nothing resumes: the connection is closed at its opening.
    wall_offset = 121;
    Phone late("p6");
    late.keys = phone.keys;
    {
      auto message = object("role", "pairing", "pairingId", pairing_id, "resume", true);
      co_await open(late, message);
    }
    co_await expect_close(late);
  });
}

TEST_F(RelayRuntime, AProofOfTheCapabilityIsCheckedBeforeTheClaim) {
  play([&]() -> awaitable<void> {
    co_await connect();
    auto o = co_await offer();
    std::string capability(o.at("capability").as_string());
    auto request = [](const std::string& proof) {
      return R"({"type":"pairingRequest","name":"Pixel","proof":")" + proof + "\"}";
    };
    // Whoever holds the relay side but not the capability: a handshake of its own, a proof it cannot
    // make. Refused like a wrong capability; the offer stays open.
    Phone relay_side("p1");
    {
      auto message = object("role", "pairing", "pairingId", o.at("pairingId"));
      co_await open(relay_side, message);
    }
    co_await handshake(relay_side, noise::Pattern::XX);
    co_await say(relay_side, request(pairing_proof(random_token(), relay_side.channel->handshake_hash())));
    co_await expect_close(relay_side);
    EXPECT_EQ((co_await record(o)).at("state"), "offered");
    // A proof made for another connection is no good on this one either.
    Phone replay("p2");
    {
      auto message = object("role", "pairing", "pairingId", o.at("pairingId"));
      co_await open(replay, message);
    }
    co_await handshake(replay, noise::Pattern::XX);
    co_await say(replay, request(pairing_proof(capability, relay_side.channel->handshake_hash())));
    co_await expect_close(replay);
    EXPECT_EQ((co_await record(o)).at("state"), "offered");
    EXPECT_FALSE(pairings->status(timings.wall_clock())[0].as_object().at("verified").as_bool());
    // The phone that scanned the QR code.
    Phone phone("p3");
    {
      auto message = object("role", "pairing", "pairingId", o.at("pairingId"));
      co_await open(phone, message);
    }
    co_await handshake(phone, noise::Pattern::XX);
    co_await say(phone, request(pairing_proof(capability, phone.channel->handshake_hash())));
    co_await answer(phone, "recovery", "recoveryReady");
    co_await hear(phone);
    EXPECT_EQ((co_await record(o)).at("state"), "claimed");
    EXPECT_EQ((co_await record(o)).at("verified"), true);
    EXPECT_TRUE(pairings->status(timings.wall_clock())[0].as_object().at("verified").as_bool());
  });
}

TEST_F(RelayRuntime, APhoneWithoutAProofPairsUnverified) {
  play([&]() -> awaitable<void> {
    co_await connect();
    auto o = co_await offer();
    Phone phone("p1");
    co_await claim(phone, o);
    EXPECT_EQ((co_await record(o)).at("state"), "claimed");
    EXPECT_FALSE((co_await record(o)).contains("verified"));
    EXPECT_FALSE(pairings->status(timings.wall_clock())[0].as_object().at("verified").as_bool());
  });
}

TEST_F(RelayRuntime, PairingMessagesAreHeldToFourKibibytes) {
  // A pairing request padded with blanks to `size` bytes.
  auto padded = [](std::size_t size) {
    std::string m = R"({"type":"pairingRequest","name":"Pixel"})";
    m.insert(1, size - m.size(), ' ');
    return m;
  };
  play([&]() -> awaitable<void> {
    co_await connect();
    auto o = co_await offer();
    Phone big("p1");
    {
      auto message = object("role", "pairing", "pairingId", o.at("pairingId"));
      co_await open(big, message);
    }
    co_await handshake(big, noise::Pattern::XX);
    co_await say(big, padded(4097));  // refused at its first frame, before any pairing check
    co_await expect_close(big);
    EXPECT_EQ((co_await record(o)).at("state"), "offered");
    Phone fits("p2");
    {
      auto message = object("role", "pairing", "pairingId", o.at("pairingId"));
      co_await open(fits, message);
    }
    co_await handshake(fits, noise::Pattern::XX);
    co_await say(fits, padded(4096));
    co_await answer(fits, "recovery", "recoveryReady");
    EXPECT_EQ((co_await record(o)).at("state"), "claimed");
  });
}

TEST_F(RelayRuntime, AtMostSixteenPairingConnectionsAtOnce) {
  play([&]() -> awaitable<void> {
    co_await connect();
    auto o = co_await offer();
    auto open_pairing = [&](Phone& phone) { return open(phone, object("role", "pairing", "pairingId", o.at("pairingId"))); };
    std::vector<std::unique_ptr<Phone>> phones;
    for (int i = 0; i < 16; ++i) {
      phones.push_back(std::make_unique<Phone>("p" + std::to_string(i)));
      co_await open_pairing(*phones.back());
    }
    EXPECT_TRUE((co_await sync()).empty());
    Phone extra("p-extra");
    co_await open_pairing(extra);
    co_await expect_close(extra);
    // One the relay ended and one the host ended (still in the table until the relay confirms) no
    // longer count.
    {
      auto message = object("type", "close", "id", "p0");
      co_await relay.send_json(message);
    }
    co_await relay.send(R"({"type":"data","id":"p1","data":"not base64!"})");
    co_await expect_close(*phones[1]);
    Phone next("p-next"), after("p-after"), over("p-over");
    co_await open_pairing(next);
    co_await open_pairing(after);
    EXPECT_TRUE((co_await sync()).empty());
    co_await handshake(next, noise::Pattern::XX);
    co_await open_pairing(over);
    co_await expect_close(over);
  });
}

TEST_F(RelayRuntime, PairingOpenForAPairingNotHeldIsClosedAtOnce) {
  play([&]() -> awaitable<void> {
    co_await connect();
    auto held = co_await offer();
    auto rejected = co_await offer();
    co_await pairings->reject(std::string(rejected.at("pairingId").as_string()));
    struct Case {
      const char* name;
      bj::object open;
    };
    const Case cases[] = {
        {"unknown id", object("role", "pairing", "pairingId", new_uuid4())},
        {"no id", object("role", "pairing")},
        {"rejected", object("role", "pairing", "pairingId", rejected.at("pairingId"))},
        {"resume of an unknown id", object("role", "pairing", "pairingId", new_uuid4(), "resume", true)},
    };
    int n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Phone phone("p" + std::to_string(++n));
      co_await open(phone, c.open);
      auto before = co_await sync();  // closed before the phone sent anything
      EXPECT_EQ(before.size(), 1u);
      if (!before.empty()) EXPECT_EQ(json::write(before[0]), json::write(object("type", "close", "id", phone.id)));
    }
    // The held offer opens, until it expires.
    Phone early("p-early");
    {
      auto message = object("role", "pairing", "pairingId", held.at("pairingId"));
      co_await open(early, message);
    }
    EXPECT_TRUE((co_await sync()).empty());
    wall_offset = 121;
    Phone late("p-late");
    {
      auto message = object("role", "pairing", "pairingId", held.at("pairingId"));
      co_await open(late, message);
    }
    co_await expect_close(late);
  });
}

TEST_F(RelayRuntime, RejectStoresFirstThenTellsTheRelay) {
  play([&]() -> awaitable<void> {
    auto o = co_await offer();
    std::string pairing_id(o.at("pairingId").as_string());
    auto offline = start(io.get_executor(), runtime->reject(pairing_id));
    co_await offline->wait();
    EXPECT_EQ(offline->message(), "Relay disconnected");
    EXPECT_EQ((co_await record(o)).at("state"), "rejected");

    co_await connect();
    auto second = co_await offer();
    std::string second_id(second.at("pairingId").as_string());
    auto online = start(io.get_executor(), runtime->reject(second_id));
    co_await online->wait();
    EXPECT_EQ(json::write(*online->value), R"({"rejected":true})");
    EXPECT_EQ(co_await relay.receive(), R"({"type":"reject","pairingId":")" + second_id + "\"}");
  });
}

TEST_F(RelayRuntime, ApproveNeedsAReadyPeer) {
  play([&]() -> awaitable<void> {
    co_await connect();
    auto o = co_await offer();
    std::string pairing_id(o.at("pairingId").as_string());
    auto none = start(io.get_executor(), runtime->approve(pairing_id));
    co_await none->wait();
    EXPECT_EQ(none->message(), "Phone disconnected");
    Phone phone("p1");
    {
      auto message = object("role", "pairing", "pairingId", pairing_id);
      co_await open(phone, message);
    }
    co_await sync();
    auto handshaking = start(io.get_executor(), runtime->approve(pairing_id));
    co_await handshaking->wait();
    EXPECT_EQ(handshaking->message(), "Phone disconnected");
  });
}

TEST_F(RelayRuntime, KeychainFailureInsideAClaimEndsTheRelayConnection) {
  play([&]() -> awaitable<void> {
    co_await connect();
    auto o = co_await offer();
    Phone phone("p1");
    {
      auto message = object("role", "pairing", "pairingId", o.at("pairingId"));
      co_await open(phone, message);
    }
    co_await handshake(phone, noise::Pattern::XX);
    items.fail_stores();
    co_await say(phone, R"({"type":"pairingRequest","name":"Pixel"})");
    EXPECT_TRUE(co_await relay.ended());
    EXPECT_EQ(host.status.at("relayError"), "keychain");
    items.clear_faults();
    co_await connect();
  });
}

// ---- liveness ----

TEST_F(RelayRuntime, SilentRelayIsDroppedAndTheHostReconnects) {
  // The relay stops answering, pings included, without closing: the idle bound ends the connection.
  timings.bounds.idle = 1500ms;
  slow_teardown = true;
  Phone phone("p1");
  register_devices({&phone});
  play([&]() -> awaitable<void> {
    co_await connect();
    co_await open_device(phone);
    co_await say(phone, "hello");
    EXPECT_EQ(co_await hear(phone), "echo:hello");
    // From here the relay reads nothing until the host comes back.
    co_await relay.accept();
    EXPECT_EQ(host.status.at("relayError"), "timeout");
    // The teardown takes 300 ms after the cancellation, so a count of one at this point means that
    // the host waited for it before it opened the new connection.
    EXPECT_EQ(router_ends, 1) << "the session ended before the reconnect";
    co_await sync();
    EXPECT_EQ(host.status.at("relayReady"), true);
  });
}

TEST_F(RelayRuntime, RelayThatStopsReadingIsDroppedWhileTheHostSends) {
  // The relay keeps the connection busy (so it never looks idle) but reads nothing: the host's writes
  // fill the socket and the write bound cuts the connection, freeing every writer behind it.
  timings.bounds.write = 500ms;
  Phone phone("p1");
  register_devices({&phone});
  play([&]() -> awaitable<void> {
    co_await connect();
    co_await open_device(phone);
    co_await say(phone, "flood");
    bool accepted = false;
    // Waiting for the new connection is a task of its own, since the loop below must keep sending
    // on the old one at the same time.
    auto next = start(io.get_executor(), [](ScriptedRelay& r, bool& done) -> awaitable<int> {
      co_await r.accept();
      done = true;
      co_return 0;
    }(relay, accepted));
    // A message the host ignores, now and then, until it reconnects.
    auto keep_busy = start(io.get_executor(), [](ScriptedRelay& r, bool& done) -> awaitable<int> {
      // Sends fail between the cut and the new connection, and that is expected, so they are
      // swallowed and tried again. The flag is set by the task above once the host is back.
      while (!done) {
        try {
          co_await r.send(R"({"type":"noise"})");
        } catch (...) {
        }
        co_await pause(100ms);
      }
      co_return 0;
    }(relay, accepted));
    co_await next->wait();
    // Both tasks hold references to locals of the body, so the body may not end before they have.
    co_await keep_busy->wait();
    EXPECT_EQ(next->message(), "");
    EXPECT_EQ(host.status.at("relayError"), "timeout");
    EXPECT_EQ(router_ends, 1);
    co_await sync();
    EXPECT_TRUE(runtime->connected());
  });
}

TEST_F(RelayRuntime, ABusyRelayIsNotCutWhileAMessageWaitsToBeHandled) {
  // The relay reads nothing for a while but goes on sending, so it is alive. The host's writes queue up
  // behind a flood, and a message whose handling writes (the refusal of an unknown device) waits behind
  // them for several idle bounds. Time spent handling is not the relay's silence: the connection stays.
  timings.bounds.idle = 600ms;
  Phone phone("p1");
  register_devices({&phone});
  play([&]() -> awaitable<void> {
    co_await connect();
    co_await open_device(phone);
    co_await say(phone, "flood");
    // A message the host ignores every 100 ms (well within the idle bound) until the refusal is back.
    // After 1.5 s, when the flood has filled the socket buffers and the host's writes wait, an unknown
    // device: its refusal queues behind the flood. One sender, so the relay's writes never overlap.
    bool answered = false;
    auto keep_busy = start(io.get_executor(), [](ScriptedRelay& r, bool& done) -> awaitable<int> {
      for (int turn = 0; !done; ++turn) {
        // Fifteen turns of 100 ms make the 1.5 s after which the unknown device is sent.
        if (turn == 15) {
          auto stranger = object("type", "open", "id", "stranger", "role", "device", "deviceId", "nobody");
          co_await r.send_json(stranger);
        } else {
          co_await r.send(R"({"type":"noise"})");
        }
        co_await pause(100ms);
      }
      co_return 0;
    }(relay, answered));
    // The refusal has then been waiting for about 3 s, which is five idle bounds of 600 ms. A host
    // that measured its own handling time as silence would have dropped the relay by now.
    co_await pause(4500ms);
    // Reading again: past the flood comes the refusal, on the same connection.
    for (;;) {
      auto m = co_await relay.receive_json();
      if (str(m.at("type")) != "close") continue;
      EXPECT_EQ(str(m.at("id")), "stranger");
      break;
    }
    // Has to be set before the wait, because the sender loops until it sees the flag.
    answered = true;
    co_await keep_busy->wait();
    EXPECT_EQ(keep_busy->message(), "");
    EXPECT_FALSE(host.status.contains("relayError")) << json::write(host.status);
    // The flooding session is still running on the same connection, so nothing was torn down in
    // between.
    EXPECT_EQ(router_ends, 0);
  });
}

TEST_F(RelayRuntime, ShutdownClosesTheRelayConnectionWithAClosingHandshake) {
  play([&]() -> awaitable<void> {
    co_await connect();
    stop.emit(asio::cancellation_type::terminal);
    // In WebSocket, 1001 means that an endpoint is going away. The signal is emitted here so that
    // the body can still read the close; play() emitting it again at the end does no harm.
    EXPECT_EQ(co_await relay.close_code(), 1001);
  });
}

TEST_F(RelayRuntime, OpeningIsBoundedAsAWhole) {
  // The relay's kernel completes the TCP handshake, but nothing ever answers the TLS handshake.
  timings.bounds.open = 300ms;
  play([&]() -> awaitable<void> {
    // The body never accepts, so it can only watch the status. It looks up to 200 times at
    // intervals of 50 ms, which is ten seconds against an opening bound of 300 ms.
    for (int i = 0; i < 200 && !host.status.contains("relayError"); ++i) co_await pause(50ms);
    EXPECT_EQ(host.status.at("relayError"), "timeout");
    EXPECT_FALSE(runtime->connected());
  });
}

// ---- network changes ----

TEST_F(RelayRuntime, NetworkChangeReplacesASilentConnectionAtOnce) {
  // The relay stops answering without closing (the path under the connection went away). The idle
  // bound alone would take far longer than the check; the reconnect pause is long too, so only an
  // immediate attempt reaches the relay within its accept bound.
  timings.bounds.idle = 60s;
  timings.check = 300ms;
  timings.reconnect = 30s;
  Phone phone("p1");
  register_devices({&phone});
  play([&]() -> awaitable<void> {
    co_await connect();
    co_await open_device(phone);
    co_await say(phone, "hello");
    EXPECT_EQ(co_await hear(phone), "echo:hello");
    runtime->network_changed();
    // While it waits here the relay does not read, so the ping of the check stays unanswered for
    // its 300 ms and the connection is given up.
    co_await relay.accept();
    EXPECT_EQ(host.status.at("relayError"), "timeout");
    EXPECT_EQ(router_ends, 1);
    co_await sync();
    EXPECT_TRUE(runtime->connected());
  });
}

TEST_F(RelayRuntime, NetworkChangeKeepsAConnectionThatAnswers) {
  timings.check = 300ms;
  Phone phone("p1");
  register_devices({&phone});
  play([&]() -> awaitable<void> {
    co_await connect();
    co_await open_device(phone);
    runtime->network_changed();
    runtime->network_changed();  // a second change while the first is checked: one check
    // The relay reads (and so answers the ping) while it exchanges a barrier with the host.
    co_await sync();
    // Twice the check's bound, so a check that had missed the answer, or a second one started by
    // the second change, would have cut the connection by now.
    co_await pause(600ms);  // past the check's bound
    co_await say(phone, "still here");
    EXPECT_EQ(co_await hear(phone), "echo:still here");
    EXPECT_EQ(router_ends, 0);
    EXPECT_FALSE(host.status.contains("relayError"));
    EXPECT_TRUE(runtime->connected());
  });
}

TEST_F(RelayRuntime, NetworkChangeDuringThePauseConnectsAtOnce) {
  timings.reconnect = 30s;
  play([&]() -> awaitable<void> {
    co_await connect();
    relay.drop();
    // Well inside the pause of 30 s. The connect after the network change can succeed in time only
    // if the rest of that pause is skipped.
    co_await pause(200ms);  // the host noticed and is pausing
    EXPECT_FALSE(runtime->connected());
    runtime->network_changed();
    co_await connect();
  });
}

// ---- teardown under cancellation ----

TEST_F(RelayRuntime, SessionsEndBeforeTheReconnect) {
  slow_teardown = true;
  Phone phone("p1");
  register_devices({&phone});
  play([&]() -> awaitable<void> {
    co_await connect();
    co_await open_device(phone);
    relay.drop();
    co_await relay.accept();
    EXPECT_EQ(router_ends, 1);
  });
  // The connection that followed had no phone, so the total stays at one session, and it had ended
  // by the time run() returned.
  EXPECT_EQ(ends_when_run_ended, 1);
}

TEST_F(RelayRuntime, CancellingTwiceDuringCleanUpStillWaitsForEverySession) {
  slow_teardown = true;
  Phone one("p1"), two("p2");
  register_devices({&one, &two});
  play([&]() -> awaitable<void> {
    co_await connect();
    co_await open_device(one);
    co_await open_device(two);
    stop.emit(asio::cancellation_type::terminal);
    // Each teardown lasts 300 ms. The further signals come about 50 and 70 ms into it, while run()
    // is waiting for both sessions, and must not make it return early.
    co_await pause(50ms);  // inside the clean-up: the sessions' teardowns are under way
    stop.emit(asio::cancellation_type::terminal);
    co_await pause(20ms);
    stop.emit(asio::cancellation_type::terminal);
  });
  EXPECT_EQ(ends_when_run_ended, 2) << "run() returned before every session had ended";
}

// ---- control replies ----

TEST_F(RelayRuntime, AReplyThatArrivesWhileTheRequestIsStillBeingWrittenReturnsAtOnce) {
  timings.reply = 30s;
  Phone phone("p1");
  Phone other("p2");
  register_devices({&phone, &other});
  play([&]() -> awaitable<void> {
    co_await connect();
    co_await open_device(phone);
    std::string device = add_device(other);
    // A 30 MiB message to the phone fills the socket: the revoke request waits behind its frames.
    co_await say(phone, "big " + std::to_string(30 << 20));
    co_await pause(300ms);
    auto revoked = start(io.get_executor(), runtime->revoke(device));
    co_await pause(50ms);
    {
      // The relay answers a request it has not read yet. That puts the reply at the host before
      // the write of the request is finished, which is the order under test.
      auto message = object("type", "revoked", "deviceId", device);
      co_await relay.send_json(message);
    }
    // Now the relay reads: the big message, with the request among its frames.
    std::optional<std::string> big;
    bool requested = false;
    while (!big || !requested) {
      auto m = co_await relay.receive_json();
      if (m.at("type") == "revoke") {
        requested = true;
      } else {
        // Gives an empty result for each frame but the last, so the loop goes on until the big
        // message is whole and the request has been seen, whichever comes first.
        big = phone.take(m);
      }
    }
    EXPECT_EQ(big->size(), std::size_t(30) << 20);
    co_await sync();
    // The reply bound is 30 s, so a request that had missed its early answer would still be
    // waiting here.
    EXPECT_TRUE(revoked->done) << "the answered request is still waiting";
    co_await revoked->wait();
    EXPECT_EQ(revoked->message(), "");
  });
}

TEST_F(RelayRuntime, RelayLossIsShownToTheOwnerWhetherDuringTheWaitOrTheWrite) {
  timings.reply = 30s;
  timings.bounds.write = 2s;
  Phone phone("p1");
  register_devices({&phone});
  play([&]() -> awaitable<void> {
    // Lost while waiting for the reply.
    co_await connect();
    auto begun = start(io.get_executor(), runtime->begin());
    co_await relay.receive_json();
    relay.drop();
    co_await begun->wait();
    EXPECT_EQ(begun->message(), "Relay disconnected; outcome unconfirmed");
    EXPECT_EQ(begun->kind(), "other") << "a refusal, shown to the owner as it stands";
    // Lost while the request is being written (the relay stopped reading).
    co_await connect();
    co_await open_device(phone);
    co_await say(phone, "flood");
    // Time for the flood to fill the socket. The second begin() then gets stuck in its write
    // instead of in the wait for a reply.
    co_await pause(300ms);
    auto second = start(io.get_executor(), runtime->begin());
    // The write bound of 2 s ends the connection and with it this request. The owner sees the same
    // message as before, since in both cases nobody knows what the relay received.
    co_await second->wait();
    EXPECT_EQ(second->message(), "Relay disconnected; outcome unconfirmed");
    EXPECT_EQ(second->kind(), "other");
    co_await connect();
  });
}

}  // namespace
}  // namespace velmora
