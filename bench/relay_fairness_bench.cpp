// Fair sharing of the one relay connection on a slow uplink. This process is the host (relay runtime,
// peers, a stand-in for the phone session router); a forked child is the relay server with two device
// sessions, A and B. The run happens in a network namespace of its own (needs root) whose loopback
// carries what goes to the relay's port at 10 Mbit/s with a 400 ms buffer, as a home uplink does, and
// everything else (the relay's answers) at full speed (htb, with u32 filters on the destination port):
//   ip link set lo mtu 1500 (the token bucket never passes a packet larger than its burst); up
//   tc qdisc add dev lo root handle 1: htb default 10; classes 1:10 and 1:30 at rate 10gbit
//   tc qdisc add dev lo parent 1:30 handle 30: tbf rate 10mbit burst 32kbit latency 400ms
//   tc filter ... u32 match ip dport <relay port> 0xffff flowid 1:30 (and ip6)
// Three phases, measured at the phones:
//   B alone:  B sends a 1 KiB request every 100 ms; the host answers each with 1 KiB (round trip);
//   A alone:  A downloads a 16 MiB package in pieces of 256 KiB with two pieces in flight; each piece
//             comes back as the router's download answer, {"offset": ..., "data": base64}, 350 KB;
//   A and B:  both at once, B's requests for as long as A's download runs.
// Prints B's round trip p50/p99 alone and during A's download, and A's throughput alone and beside B.
// Goal: B's p99 during the download at most 100 ms above B alone; A keeps at least 80% of its throughput.
// Usage (as root): relay_fairness_bench [megabytes to download, default 16]
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <thread>
#include <stdexcept>
#include <string>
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

constexpr std::size_t PIECE = 262144;
constexpr std::size_t SMALL = 1024;
constexpr int IN_FLIGHT = 2;
constexpr auto B_PERIOD = std::chrono::milliseconds(100);
constexpr int B_ALONE = 100;  // requests of the B-alone phase
constexpr auto tuple_awaitable = asio::as_tuple(use_awaitable);

std::string padded(std::string head, std::size_t size) {
  head.resize(size - 2, 'x');
  return head + "\"}";
}

// ---------------- child: the relay and the two phones ----------------

struct PhoneSide {
  std::string id;
  std::optional<SecureChannel> channel;
  Messages messages;
};

class RelaySide {
 public:
  RelaySide(Ws& ws, std::size_t pieces) : ws_(ws), wake_(ws.get_executor()), pieces_(pieces) {}

  // Everything to the host goes through one queue and one writer, as a relay's would.
  void post(std::string text) {
    out_.push_back(std::move(text));
    wake_.cancel();
  }
  awaitable<void> writer() {
    for (;;) {
      while (out_.empty()) {
        wake_.expires_at(Clock::time_point::max());
        co_await wake_.async_wait(tuple_awaitable);
        if (done_) co_return;
      }
      std::string m = std::move(out_.front());
      out_.pop_front();
      co_await ws_.async_write(asio::buffer(m), use_awaitable);
    }
  }
  void say(PhoneSide& phone, const std::string& text) {
    auto frames = Messages::frames(text);
    std::string frame;
    while (frames.next(frame)) post(relay_bench::data_message(phone.id, phone.channel->encrypt(frame)));
  }

  // Reads the host until `until` says stop; hands each complete phone message to `on`.
  awaitable<void> reader(std::map<std::string, PhoneSide*>& phones) {
    beast::flat_buffer buffer;
    for (;;) {
      buffer.consume(buffer.size());
      auto [ec, n] = co_await ws_.async_read(buffer, tuple_awaitable);
      if (ec) co_return;
      auto m = json::parse(beast::buffers_to_string(buffer.data())).as_object();
      if (m.at("type") == "close") throw std::runtime_error("the host closed a device connection");
      if (m.at("type") != "data") continue;
      auto* phone = phones.at(std::string(m.at("id").as_string()));
      auto bytes = *base64_decode(m.at("data").as_string());
      if (!phone->channel->ready()) {
        phone->channel->read_handshake(bytes);
        ++handshakes_;
        continue;
      }
      auto text = phone->messages.read(phone->channel->decrypt(bytes));
      if (text) heard(*phone, *text);
    }
  }

  void heard(PhoneSide& phone, const std::string& text) {
    auto now = Clock::now();
    if (phone.id == "b") {
      auto seq = std::stoul(text.substr(text.find(' ') + 1, 12));
      rtts_.push_back(std::chrono::duration<double, std::milli>(now - sent_.at(seq)).count());
      sent_.erase(seq);
    } else {
      ++received_;
      if (received_ == pieces_) download_end_ = now;
      if (requested_ < pieces_) request_piece(phone);
    }
  }

  void request_piece(PhoneSide& a) {
    say(a, padded("piece " + std::to_string(requested_++) + " {\"pad\":\"", 200));
  }

  awaitable<void> run(PhoneSide& a, PhoneSide& b) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    auto pace_b = [&](int count, bool while_downloading) -> awaitable<void> {
      auto start = Clock::now();
      for (int i = 0; while_downloading ? received_ < pieces_ : i < count; ++i) {
        timer.expires_at(start + B_PERIOD * i);
        co_await timer.async_wait(tuple_awaitable);
        std::size_t seq = next_seq_++;
        sent_[seq] = Clock::now();
        say(b, padded("b " + std::to_string(seq) + " {\"pad\":\"", SMALL));
      }
      // The answers still on their way.
      for (int i = 0; i < 100 && !sent_.empty(); ++i) {
        timer.expires_after(std::chrono::milliseconds(50));
        co_await timer.async_wait(tuple_awaitable);
      }
    };
    auto download = [&]() -> awaitable<double> {
      received_ = requested_ = 0;
      auto start = Clock::now();
      for (int i = 0; i < IN_FLIGHT; ++i) request_piece(a);
      while (received_ < pieces_) {
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(tuple_awaitable);
      }
      co_return static_cast<double>(pieces_ * PIECE) / 1e6 /
          std::chrono::duration<double>(download_end_ - start).count();
    };

    co_await pace_b(B_ALONE, false);
    auto b_alone = std::exchange(rtts_, {});
    double a_alone = co_await download();
    // Both: B paces while A downloads (the B loop ends with the download).
    received_ = requested_ = 0;
    auto start = Clock::now();
    for (int i = 0; i < IN_FLIGHT; ++i) request_piece(a);
    co_await pace_b(0, true);
    double a_shared = static_cast<double>(pieces_ * PIECE) / 1e6 /
                      std::chrono::duration<double>(download_end_ - start).count();
    auto b_shared = std::exchange(rtts_, {});
    if (b_alone.empty() || b_shared.empty()) throw std::runtime_error("no round trips measured");
    auto pct = [](std::vector<double> v, double q) {
      std::sort(v.begin(), v.end());
      return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * q))];
    };
    std::printf("B alone:               round trip p50 %7.1f ms  p99 %7.1f ms  (%zu requests of 1 KiB, 100 ms apart)\n",
                pct(b_alone, 0.5), pct(b_alone, 0.99), b_alone.size());
    std::printf("B during A's download: round trip p50 %7.1f ms  p99 %7.1f ms  (%zu requests)\n",
                pct(b_shared, 0.5), pct(b_shared, 0.99), b_shared.size());
    std::printf("A alone:               %.2f MB/s (%zu MiB, pieces of 256 KiB, %d in flight)\n", a_alone,
                pieces_ * PIECE >> 20, IN_FLIGHT);
    std::printf("A beside B:            %.2f MB/s (%.0f%% of alone)\n", a_shared, 100 * a_shared / a_alone);
    std::printf("B p99 added by A's download: %.1f ms (goal at most 100 ms); A keeps %.0f%% (goal at least 80%%)\n",
                pct(b_shared, 0.99) - pct(b_alone, 0.99), 100 * a_shared / a_alone);
    done_ = true;
    wake_.cancel();
  }

  int handshakes_ = 0;

 private:
  Ws& ws_;
  asio::steady_timer wake_;
  std::deque<std::string> out_;
  bool done_ = false;
  std::size_t pieces_;
  std::size_t requested_ = 0, received_ = 0, next_seq_ = 0;
  Clock::time_point download_end_;
  std::map<std::size_t, Clock::time_point> sent_;
  std::vector<double> rtts_;
};

awaitable<void> relay_main(tcp::acceptor& acceptor, asio::ssl::context& tls, relay_bench::Devices& devices,
                           std::string host_public, std::size_t pieces) {
  auto ex = co_await asio::this_coro::executor;
  auto socket = co_await acceptor.async_accept(use_awaitable);
  socket.set_option(tcp::no_delay(true));
  Ws ws(std::move(socket), tls);
  co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, use_awaitable);
  configure(ws);
  co_await ws.async_accept(use_awaitable);
  RelaySide relay(ws, pieces);
  PhoneSide a, b;
  a.id = "a";
  b.id = "b";
  std::map<std::string, PhoneSide*> phones{{"a", &a}, {"b", &b}};
  int index = 0;
  for (PhoneSide* p : {&a, &b}) {
    relay.post(relay_bench::open_message(p->id, devices.ids[index]));
    p->channel.emplace(noise::Pattern::IK, true, raw(devices.phones[index].private_key), *from_hex(host_public));
    relay.post(relay_bench::data_message(p->id, p->channel->write_handshake()));
    ++index;
  }
  asio::co_spawn(ex, relay.writer(), asio::detached);
  bool reader_failed = false;
  asio::co_spawn(ex, relay.reader(phones), [&](std::exception_ptr e) {
    if (e) reader_failed = true;
  });
  asio::steady_timer timer(ex);
  while (relay.handshakes_ < 2 && !reader_failed) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(use_awaitable);
  }
  co_await relay.run(a, b);
  ws.next_layer().next_layer().socket().close();
}

// ---------------- parent: the host ----------------

class BenchHost final : public RelayHost {
 public:
  std::optional<std::filesystem::path> desktop_endpoint() const override { return "/tmp/bench-desktop.sock"; }
  void update_status(const bj::object& changes) override {
    if (auto* kind = changes.if_contains("relayError"))
      std::fprintf(stderr, "relay error %s\n", json::write(*kind).c_str());
  }
};

bool private_loopback() {
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET) (run as root)");
    return false;
  }
  return std::system("ip link set lo mtu 1500 && ip link set lo up") == 0;
}

// Only what goes to the relay's port is slowed: the host's uplink.
bool slow_uplink(unsigned short port) {
  std::string p = std::to_string(port);
  std::string commands =
      "tc qdisc add dev lo root handle 1: htb default 10 && "
      "tc class add dev lo parent 1: classid 1:10 htb rate 10gbit && "
      "tc class add dev lo parent 1: classid 1:30 htb rate 10gbit && "
      "tc qdisc add dev lo parent 1:30 handle 30: tbf rate 10mbit burst 32kbit latency 400ms && "
      "tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip dport " + p + " 0xffff flowid 1:30 && "
      "tc filter add dev lo parent 1: protocol ipv6 prio 2 u32 match ip6 dport " + p + " 0xffff flowid 1:30";
  return std::system(commands.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 16;
  std::size_t pieces = megabytes * 4;
  if (!private_loopback()) return 1;
  std::string folder = "/tmp/vl-fairness-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(folder);
  relay_bench::make_certificate(folder + "/cert.pem", folder + "/key.pem", 11);
  ::setenv("SSL_CERT_FILE", (folder + "/cert.pem").c_str(), 1);

  test_support::MemorySecretItems items;
  DeviceStore store(items, SERVICE_NAME);
  auto identity = store.ensure_identity();
  std::string host_public(identity.at("publicKey").as_string());
  relay_bench::Devices devices;
  relay_bench::pair_devices(store, devices, 2);

  unsigned short port = 0;
  pid_t child;
  {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor.local_endpoint().port();
    if (!slow_uplink(port)) return 1;
    io.notify_fork(asio::io_context::fork_prepare);
    child = ::fork();
    if (child == 0) {
      ::alarm(600);
      io.notify_fork(asio::io_context::fork_child);
      asio::ssl::context tls(asio::ssl::context::tls_server);
      tls.use_certificate_chain_file(folder + "/cert.pem");
      tls.use_private_key_file(folder + "/key.pem", asio::ssl::context::pem);
      int status = 0;
      asio::co_spawn(io, relay_main(acceptor, tls, devices, host_public, pieces), [&](std::exception_ptr e) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& x) {
            std::fprintf(stderr, "relay side: %s\n", x.what());
          }
          status = 1;
        }
        io.stop();
      });
      io.run();
      std::fflush(nullptr);
      ::_exit(status);
    }
    io.notify_fork(asio::io_context::fork_parent);
  }
  ::alarm(600);

  asio::io_context io;
  asio::cancellation_signal stop;
  Pairings pairings(store, "https://localhost:" + std::to_string(port));
  BenchHost host;
  // The download answer for one piece, as the router writes it: standard base64 of 256 KiB.
  std::string piece_answer = R"({"id":1,"result":{"offset":0,"data":")" + base64_encode(std::string(PIECE, 'p')) + "\"}}";
  PhoneRouter router = [&](PhoneLink& link, std::filesystem::path) -> awaitable<void> {
    for (;;) {
      auto text = co_await link.receive();
      if (!text) co_return;
      if (text->starts_with("piece ")) {
        co_await link.send(piece_answer);
      } else {
        co_await link.send(*text);  // B: the answer is as large as the request
      }
    }
  };
  Runtime runtime(host, pairings, "https://localhost:" + std::to_string(port), router);
  asio::co_spawn(io, runtime.run(), asio::bind_cancellation_slot(stop.slot(), asio::detached));
  // The relay side ends by closing the connection; then the runtime is stopped.
  std::thread waiter([&] {
    int status = 0;
    ::waitpid(child, &status, 0);
    asio::post(io, [&] { stop.emit(asio::cancellation_type::terminal); });
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      std::fprintf(stderr, "FAILED: the relay side failed\n");
      std::fflush(nullptr);
      ::_exit(1);
    }
  });
  io.run();
  waiter.join();
  std::filesystem::remove_all(folder);
  return 0;
}
