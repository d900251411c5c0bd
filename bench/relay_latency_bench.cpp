// What a phone user feels on the relay path: the latency the host adds to a small message. This
// process is the host (relay runtime, peer, a stand-in for the phone session router); a forked child
// is the relay server and the phone of one device session. At a steady 1,000 messages per second:
//  - desktop to phone: the router sends 1 KiB desktop messages; the phone stamps each relay message as
//    its read completes (before its own decryption);
//  - phone to desktop: the phone sends 1 KiB requests, stamped just before the write; the router stamps
//    each as it receives it;
// then the same relay "data" messages, at the same size and rate, over a bare TLS WebSocket between the
// same two processes, each way. Both processes read the same monotonic clock and keep their stamps in
// a shared mapping. Prints p50 and p99 in microseconds for each path and the difference (goal: p99
// under 1 ms added).
// The whole run is bounded (a minute beyond the paced sending): past that, or when either side fails
// or a message goes missing, it says which phase broke and exits with status 1 rather than hang.
// Usage: relay_latency_bench [messages per direction, default 5000]
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/identity/memory_secret_items.hpp"
#include "common/encoding.hpp"
#include "common/json.hpp"
#include "relay/noise.hpp"
#include "relay/secure_channel.hpp"
#include "relay/secure_messages.hpp"
#include "relay/relay_runtime.hpp"
#include "relay_bench_setup.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace bj = boost::json;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace velmora;
using relay_bench::configure;
using relay_bench::raw;
using relay_bench::SERVICE_NAME;
using relay_bench::Ws;

namespace {

constexpr std::size_t MESSAGE = 1024;  // bytes of one desktop message or phone request
constexpr std::size_t WARMUP = 200;    // leading messages of each run left out of the figures
constexpr auto PERIOD = std::chrono::microseconds(1000);
constexpr auto tuple_awaitable = asio::as_tuple(use_awaitable);

enum Run { HOST_DOWN, HOST_UP, BARE_DOWN, BARE_UP, RUNS };
const char* const RUN_NAMES[RUNS] = {"desktop to phone through the host", "phone to desktop through the host",
                                     "bare TLS WebSocket, host to phone side", "bare TLS WebSocket, phone side to host"};

// Where the run is, for the report of a run that broke or overran its bound.
enum Phase : int { SETUP, HOST_DOWN_PHASE, HOST_UP_PHASE, BARE_DOWN_PHASE, BARE_UP_PHASE, ENDING };
const char* const PHASE_NAMES[] = {"setting up the relay connection and the device session",
                                   "desktop to phone through the host", "phone to desktop through the host",
                                   "bare TLS WebSocket, host to phone side", "bare TLS WebSocket, phone side to host",
                                   "ending"};

// Send and receive stamps (nanoseconds of the shared monotonic clock), one slot per message and run,
// and the phase both processes have reached, all in one shared mapping.
struct Stamps {
  std::atomic<int>* phase = nullptr;
  std::int64_t* base = nullptr;
  std::size_t count = 0;
  void enter(Phase p) { phase->store(p); }
  std::int64_t& sent(Run r, std::size_t i) { return base[(2 * r) * count + i]; }
  std::int64_t& received(Run r, std::size_t i) { return base[(2 * r + 1) * count + i]; }
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// A JSON message of exactly MESSAGE bytes carrying its sequence number.
std::string numbered(std::size_t seq) {
  std::string text = R"({"seq":)" + std::to_string(seq) + R"(,"text":")";
  text.resize(MESSAGE - 2, 'x');
  return text + "\"}";
}

// The sequence number of a received message; refuses one that is not below `count`.
std::size_t checked(std::size_t seq, std::size_t count) {
  if (seq >= count) throw std::runtime_error("message with an unknown sequence number");
  return seq;
}

std::size_t seq_of(std::string_view text, std::size_t count) {
  auto at = text.find("\"seq\":");
  if (at == std::string_view::npos) throw std::runtime_error("message without a sequence number");
  return checked(std::stoul(std::string(text.substr(at + 6, 12))), count);
}

// A relay "data" message of the size the host's message of MESSAGE bytes has on the wire (8 header
// bytes, the payload and the 16-byte tag, in base64), its sequence number at the front of the data.
std::string bare_wire(std::size_t seq) {
  std::size_t frame = Messages::HEADER + MESSAGE + 16;
  std::string data = std::to_string(seq) + ".";
  data.resize((frame + 2) / 3 * 4, 'A');
  return R"({"type":"data","id":"c0","data":")" + data + "\"}";
}

std::size_t bare_seq(std::string_view wire, std::size_t count) {
  auto at = wire.find("\"data\":\"");
  if (at == std::string_view::npos) throw std::runtime_error("bare message without data");
  return checked(std::stoul(std::string(wire.substr(at + 8, 12))), count);
}

// Waits until message i's turn at the steady rate (immediately when behind).
awaitable<void> pace(asio::steady_timer& timer, Clock::time_point start, std::size_t i) {
  timer.expires_at(start + PERIOD * static_cast<long>(i));
  co_await timer.async_wait(tuple_awaitable);
}

struct Shared {
  noise::KeyPair phone;
  std::string device_id = "device-0";
  std::string host_public;
  std::size_t count = 5000;
};

// ---------------- child: relay server and phone ----------------

awaitable<void> relay_side(tcp::acceptor& acceptor, tcp::acceptor& bare_acceptor, asio::ssl::context& tls,
                           const Shared& shared, Stamps stamps) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto socket = co_await acceptor.async_accept(use_awaitable);
  socket.set_option(tcp::no_delay(true));  // as a relay server for interactive traffic would
  Ws ws(std::move(socket), tls);
  co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, use_awaitable);
  configure(ws);
  co_await ws.async_accept(use_awaitable);
  beast::flat_buffer buffer;
  // The next "data" message from the host (other relay messages are skipped).
  auto read_data = [&]() -> awaitable<std::string> {
    for (;;) {
      buffer.consume(buffer.size());
      co_await ws.async_read(buffer, use_awaitable);
      auto m = json::parse(beast::buffers_to_string(buffer.data())).as_object();
      if (m.at("type") == "close") throw std::runtime_error("the host closed the device connection");
      if (m.at("type") == "data") co_return *base64_decode(m.at("data").as_string());
    }
  };
  auto data = [](std::string_view noise_message) {
    bj::object m;
    m["type"] = "data";
    m["id"] = "c0";
    m["data"] = base64_encode(noise_message);
    return json::write(m);
  };

  bj::object open;
  open["type"] = "open";
  open["id"] = "c0";
  open["role"] = "device";
  open["deviceId"] = shared.device_id;
  std::string open_text = json::write(open);
  co_await ws.async_write(asio::buffer(open_text), use_awaitable);
  SecureChannel channel(noise::Pattern::IK, true, raw(shared.phone.private_key), *from_hex(shared.host_public));
  std::string m1 = data(channel.write_handshake());
  co_await ws.async_write(asio::buffer(m1), use_awaitable);
  channel.read_handshake(co_await read_data());
  Messages messages;
  // `text` outlives the frames, which refer to it.
  auto say = [&](const std::string& text) -> awaitable<void> {
    auto frames = Messages::frames(text);
    std::string frame;
    while (frames.next(frame)) {
      std::string m = data(channel.encrypt(frame));
      co_await ws.async_write(asio::buffer(m), use_awaitable);
    }
  };

  // Desktop to phone: stamped when the relay message has been read, before the phone's decryption.
  co_await say("down");
  for (std::size_t got = 0; got < shared.count;) {
    buffer.consume(buffer.size());
    co_await ws.async_read(buffer, use_awaitable);
    const auto t = now_ns();
    auto m = json::parse(beast::buffers_to_string(buffer.data())).as_object();
    if (m.at("type") == "close") throw std::runtime_error("the host closed the device connection");
    if (m.at("type") != "data") continue;
    auto text = messages.read(channel.decrypt(*base64_decode(m.at("data").as_string())));
    if (!text) continue;
    stamps.received(HOST_DOWN, seq_of(*text, shared.count)) = t;
    ++got;
  }

  // Phone to desktop: each request stamped just before its write (after the phone's encryption).
  co_await say("up");
  auto start = Clock::now();
  for (std::size_t i = 0; i < shared.count; ++i) {
    co_await pace(timer, start, i);
    const std::string request = numbered(i);  // outlives its frames
    auto frames = Messages::frames(request);
    std::string frame;
    frames.next(frame);
    std::string m = data(channel.encrypt(frame));
    stamps.sent(HOST_UP, i) = now_ns();
    co_await ws.async_write(asio::buffer(m), use_awaitable);
  }

  // The bare stream, the same way round.
  auto bare_socket = co_await bare_acceptor.async_accept(use_awaitable);
  bare_socket.set_option(tcp::no_delay(true));
  Ws bare(std::move(bare_socket), tls);
  co_await bare.next_layer().async_handshake(asio::ssl::stream_base::server, use_awaitable);
  configure(bare);
  co_await bare.async_accept(use_awaitable);
  beast::flat_buffer bare_buffer;
  for (std::size_t got = 0; got < shared.count; ++got) {
    bare_buffer.consume(bare_buffer.size());
    co_await bare.async_read(bare_buffer, use_awaitable);
    const auto t = now_ns();
    stamps.received(BARE_DOWN, bare_seq(beast::buffers_to_string(bare_buffer.data()), shared.count)) = t;
  }
  start = Clock::now();
  for (std::size_t i = 0; i < shared.count; ++i) {
    co_await pace(timer, start, i);
    std::string m = bare_wire(i);
    stamps.sent(BARE_UP, i) = now_ns();
    co_await bare.async_write(asio::buffer(m), use_awaitable);
  }
  bare_buffer.consume(bare_buffer.size());
  co_await bare.async_read(bare_buffer, tuple_awaitable);  // until the host closes
  buffer.consume(buffer.size());
  co_await ws.async_read(buffer, tuple_awaitable);
}

// ---------------- parent: the host ----------------

class BenchHost final : public RelayHost {
 public:
  explicit BenchHost(std::function<void(std::string)> fail) : fail_(std::move(fail)) {}
  std::optional<std::filesystem::path> desktop_endpoint() const override { return "/tmp/bench-desktop.sock"; }
  void update_status(const bj::object& changes) override {
    if (auto* kind = changes.if_contains("relayError")) fail_("relay connection failed (" + json::write(*kind) + ")");
  }

 private:
  std::function<void(std::string)> fail_;
};

// Ends the process with a report when the run has not finished within its bound: kills the child and
// exits with status 1.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds bound, Stamps stamps, pid_t child, std::string folder)
      : thread_([this, bound, stamps, child, folder] {
          std::unique_lock lock(lock_);
          if (done_changed_.wait_for(lock, bound, [this] { return done_; })) return;
          std::error_code ignored;
          std::filesystem::remove_all(folder, ignored);
          std::fprintf(stderr, "relay_latency_bench: FAILED: no end after %lld s, during: %s\n",
                       static_cast<long long>(bound.count()), PHASE_NAMES[stamps.phase->load()]);
          std::fflush(nullptr);
          // Exits before the main thread, which sees the relay side go, can print a partial report.
          ::kill(child, SIGKILL);
          ::_exit(1);
        }) {}
  ~Watchdog() {
    {
      std::lock_guard guard(lock_);
      done_ = true;
    }
    done_changed_.notify_one();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex lock_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

void print_exception(const char* who, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "%s: %s\n", who, x.what());
  } catch (...) {
    std::fprintf(stderr, "%s: unknown failure\n", who);
  }
}

struct Percentiles {
  double p50 = 0, p99 = 0, max = 0;
  std::size_t n = 0;
};

Percentiles percentiles(Stamps& stamps, Run r) {
  std::vector<double> us;
  for (std::size_t i = WARMUP; i < stamps.count; ++i) {
    if (stamps.sent(r, i) == 0 || stamps.received(r, i) == 0) continue;
    us.push_back(static_cast<double>(stamps.received(r, i) - stamps.sent(r, i)) / 1000.0);
  }
  Percentiles p;
  if (us.empty()) return p;
  std::sort(us.begin(), us.end());
  p.n = us.size();
  p.p50 = us[us.size() / 2];
  p.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  p.max = us.back();
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  Shared shared;
  if (argc > 1) shared.count = std::max<std::size_t>(WARMUP + 100, std::stoul(argv[1]));
  // Four paced runs, then a minute for the rest: twice the paced time allows for a loaded machine.
  const auto bound = std::chrono::seconds(60) +
                     std::chrono::duration_cast<std::chrono::seconds>(2 * RUNS * PERIOD * shared.count);
  Stamps stamps;
  stamps.count = shared.count;
  const std::size_t bytes = sizeof(std::int64_t) * (1 + 2 * RUNS * stamps.count);
  void* mapping = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return 1;
  static_assert(std::atomic<int>::is_always_lock_free && sizeof(std::atomic<int>) <= sizeof(std::int64_t));
  stamps.phase = new (mapping) std::atomic<int>(SETUP);
  stamps.base = static_cast<std::int64_t*>(mapping) + 1;

  std::string folder = "/tmp/vl-latency-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(folder);
  relay_bench::make_certificate(folder + "/cert.pem", folder + "/key.pem", 11);
  ::setenv("SSL_CERT_FILE", (folder + "/cert.pem").c_str(), 1);

  test_support::MemorySecretItems items;
  DeviceStore store(items, SERVICE_NAME);
  auto identity = store.ensure_identity();
  shared.host_public = std::string(identity.at("publicKey").as_string());
  shared.phone = noise::KeyPair::generate();
  {
    bj::object device;
    device["id"] = shared.device_id;
    device["publicKey"] = to_hex(as_bytes(raw(shared.phone.public_key)));
    device["name"] = "Phone";
    device["credential"] = "credential";
    store.save_device(device);
  }

  unsigned short port = 0, bare_port = 0;
  pid_t child;
  {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::acceptor bare_acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor.local_endpoint().port();
    bare_port = bare_acceptor.local_endpoint().port();
    io.notify_fork(asio::io_context::fork_prepare);
    child = ::fork();
    if (child == 0) {
      // The parent's watchdog ends this process; the alarm ends it should the parent be gone.
      ::alarm(static_cast<unsigned>(bound.count() + 30));
      io.notify_fork(asio::io_context::fork_child);
      asio::ssl::context tls(asio::ssl::context::tls_server);
      tls.use_certificate_chain_file(folder + "/cert.pem");
      tls.use_private_key_file(folder + "/key.pem", asio::ssl::context::pem);
      int status = 0;
      asio::co_spawn(io, relay_side(acceptor, bare_acceptor, tls, shared, stamps), [&](std::exception_ptr e) {
        if (e) {
          print_exception("relay side", e);
          status = 1;
        }
      });
      io.run();
      ::_exit(status);
    }
    io.notify_fork(asio::io_context::fork_parent);
  }
  Watchdog watchdog(bound, stamps, child, folder);

  asio::io_context io;
  asio::cancellation_signal stop;
  std::string failure;  // the first thing that broke, if anything did
  bool host_runs_done = false;
  // Records a failure and ends the relay runtime (from its own thread, after the caller returns).
  auto fail = [&](std::string what) {
    if (failure.empty()) failure = std::move(what);
    asio::post(io, [&] { stop.emit(asio::cancellation_type::terminal); });
  };

  Pairings pairings(store, "https://localhost:" + std::to_string(port));
  BenchHost host(fail);
  std::vector<std::string> payloads;
  for (std::size_t i = 0; i < shared.count; ++i) payloads.push_back(numbered(i));

  PhoneRouter router = [&](PhoneLink& link, std::filesystem::path) -> awaitable<void> {
    try {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (;;) {
        auto text = co_await link.receive();
        if (!text) throw std::runtime_error("the phone connection ended");
        if (*text == "down") {
          stamps.enter(HOST_DOWN_PHASE);
          auto start = Clock::now();
          for (std::size_t i = 0; i < shared.count; ++i) {
            co_await pace(timer, start, i);
            std::string payload = payloads[i];
            stamps.sent(HOST_DOWN, i) = now_ns();
            co_await link.send(std::move(payload));
          }
        } else if (*text == "up") {
          stamps.enter(HOST_UP_PHASE);
          for (std::size_t got = 0; got < shared.count; ++got) {
            auto request = co_await link.receive();
            const auto t = now_ns();
            if (!request) throw std::runtime_error("the phone connection ended");
            stamps.received(HOST_UP, seq_of(*request, shared.count)) = t;
          }
          host_runs_done = true;
          asio::post(io, [&] { stop.emit(asio::cancellation_type::terminal); });
          co_return;
        }
      }
    } catch (const std::exception& x) {
      // Cancelled before the end: the host refused a message and closed the phone's connection, or
      // the relay connection ended.
      if (!host_runs_done) fail(std::string("phone session ended early: ") + x.what());
      throw;
    }
  };

  Runtime runtime(host, pairings, "https://localhost:" + std::to_string(port), router);
  asio::co_spawn(io, runtime.run(), asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) {
                   if (e) {
                     print_exception("relay runtime", e);
                     if (failure.empty()) failure = "relay runtime failed";
                   }
                 }));
  io.run();

  if (failure.empty()) {
    stamps.enter(BARE_DOWN_PHASE);
    asio::io_context bare_io;
    auto bare_side = [&]() -> awaitable<void> {
      asio::ssl::context tls(asio::ssl::context::tls_client);
      tls.set_default_verify_paths();
      tls.set_verify_mode(asio::ssl::verify_peer);
      auto ex = co_await asio::this_coro::executor;
      Ws ws(ex, tls);
      asio::steady_timer timer(ex);
      tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), bare_port);
      co_await beast::get_lowest_layer(ws).async_connect(ep, use_awaitable);
      beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
      SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
      co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, use_awaitable);
      configure(ws);
      co_await ws.async_handshake("localhost", "/", use_awaitable);
      auto start = Clock::now();
      for (std::size_t i = 0; i < shared.count; ++i) {
        co_await pace(timer, start, i);
        std::string m = bare_wire(i);
        stamps.sent(BARE_DOWN, i) = now_ns();
        co_await ws.async_write(asio::buffer(m), use_awaitable);
      }
      stamps.enter(BARE_UP_PHASE);
      beast::flat_buffer buffer;
      for (std::size_t got = 0; got < shared.count; ++got) {
        buffer.consume(buffer.size());
        co_await ws.async_read(buffer, use_awaitable);
        const auto t = now_ns();
        stamps.received(BARE_UP, bare_seq(beast::buffers_to_string(buffer.data()), shared.count)) = t;
      }
      stamps.enter(ENDING);
      co_await ws.async_close(websocket::close_code::normal, tuple_awaitable);
    };
    asio::co_spawn(bare_io, bare_side(), [&](std::exception_ptr e) {
      if (e) {
        print_exception("bare", e);
        failure = "the bare TLS WebSocket run failed";
      }
    });
    bare_io.run();
  }
  stamps.enter(ENDING);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::filesystem::remove_all(folder);
  if (failure.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) failure = "the relay side failed";

  Percentiles p[RUNS];
  for (int r = 0; r < RUNS; ++r) {
    p[r] = percentiles(stamps, static_cast<Run>(r));
    std::printf("%-42s p50 %7.1f us  p99 %7.1f us  max %8.1f us  (%zu messages of %zu bytes at 1000/s)\n",
                RUN_NAMES[r], p[r].p50, p[r].p99, p[r].max, p[r].n, MESSAGE);
    if (failure.empty() && p[r].n != shared.count - WARMUP) failure = std::string("messages missing: ") + RUN_NAMES[r];
  }
  if (!failure.empty()) {
    std::printf("FAILED: %s\n", failure.c_str());
    return 1;
  }
  std::printf("added by the host, desktop to phone: p50 %.1f us, p99 %.1f us\n", p[HOST_DOWN].p50 - p[BARE_DOWN].p50,
              p[HOST_DOWN].p99 - p[BARE_DOWN].p99);
  std::printf("added by the host, phone to desktop: p50 %.1f us, p99 %.1f us\n", p[HOST_UP].p50 - p[BARE_UP].p50,
              p[HOST_UP].p99 - p[BARE_UP].p99);
  return 0;
}
