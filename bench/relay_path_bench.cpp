// The relay path of a paired phone, end to end on loopback, in two processes: this process is the host
// (relay runtime, peer, a forwarding stand-in for the phone session router); a forked child is the
// relay server and the phone. Figures:
//  - desktop to phone: large desktop messages through peer framing, encryption, base64, relay message
//    and TLS, in MB/s of desktop JSON, beside a bare TLS WebSocket send of the same wire bytes in
//    messages of the same size through the same stream settings (goal: at least 50%);
//  - phone to desktop: the same the other way (relay message, base64, decryption, reassembly, queue);
//  - resident memory of the host with 50 connected idle device sessions (goal: under 40 MiB).
// Usage: relay_path_bench [megabytes per direction, default 64]
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/support/identity/memory_secret_items.hpp"
#include "common/clock.hpp"
#include "common/encoding.hpp"
#include "common/json.hpp"
#include "relay/noise.hpp"
#include "relay/secure_channel.hpp"
#include "relay/secure_messages.hpp"
#include "relay/v2_host.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace bj = boost::json;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace velmora;

namespace {

constexpr int SESSIONS = 50;
constexpr std::size_t MESSAGE = 8 * 1024 * 1024;  // one desktop message
constexpr auto tuple_awaitable = asio::as_tuple(use_awaitable);
const std::string SERVICE_NAME = "bench.velmora.host-v2";

std::string raw(const noise::Key& k) { return std::string(reinterpret_cast<const char*>(k.data()), k.size()); }

void make_certificate(const std::string& cert_file, const std::string& key_file) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 9);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  const std::pair<int, const char*> extensions[] = {{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                                                     {NID_basic_constraints, "critical,CA:TRUE"},
                                                     {NID_ext_key_usage, "serverAuth"}};
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  FILE* f = std::fopen(cert_file.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen(key_file.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// The same stream settings as the host's relay connection.
template <typename Stream>
void configure(Stream& ws) {
  ws.auto_fragment(false);
  ws.write_buffer_bytes(128 * 1024);
  ws.read_message_max(64 * 1024 * 1024);
  ws.text(true);
}

using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A desktop-like JSON text of `size` bytes.
std::string desktop_json(std::size_t size) {
  std::string text = R"({"id":7,"result":{"items":[)";
  std::string item = R"({"type":"agentMessage","text":"The quick brown fox jumps over the lazy dog, again and again."},)";
  while (text.size() + item.size() + 4 < size) text += item;
  text.pop_back();
  text += "]}}";
  text.resize(size, ' ');
  return text;
}

struct Shared {
  std::vector<noise::KeyPair> phones;
  std::vector<std::string> device_ids;
  std::string host_public;
  std::size_t megabytes = 64;
};

// ---------------- child: relay server and phones ----------------

struct Phone {
  std::optional<SecureChannel> channel;
  Messages messages;
};

awaitable<void> relay_side(tcp::acceptor& acceptor, tcp::acceptor& bare_acceptor, asio::ssl::context& tls,
                           const Shared& shared) {
  auto ex = co_await asio::this_coro::executor;
  auto socket = co_await acceptor.async_accept(use_awaitable);
  Ws ws(std::move(socket), tls);
  co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, use_awaitable);
  configure(ws);
  co_await ws.async_accept(use_awaitable);
  beast::flat_buffer buffer;
  auto read_json = [&]() -> awaitable<bj::object> {
    buffer.consume(buffer.size());
    co_await ws.async_read(buffer, use_awaitable);
    co_return json::parse(beast::buffers_to_string(buffer.data())).as_object();
  };
  auto data = [](const std::string& id, std::string_view noise_message) {
    bj::object m;
    m["type"] = "data";
    m["id"] = id;
    m["data"] = base64_encode(noise_message);
    return json::write(m);
  };

  // SESSIONS device sessions, each with an IK handshake; the router stand-in starts for each.
  std::vector<Phone> phones(SESSIONS);
  std::string host_key = *from_hex(shared.host_public);
  for (int i = 0; i < SESSIONS; ++i) {
    std::string id = "c" + std::to_string(i);
    bj::object open;
    open["type"] = "open";
    open["id"] = id;
    open["role"] = "device";
    open["deviceId"] = shared.device_ids[i];
    std::string open_text = json::write(open);
    co_await ws.async_write(asio::buffer(open_text), use_awaitable);
    phones[i].channel.emplace("IK", true, raw(shared.phones[i].private_key), host_key);
    std::string m1 = data(id, phones[i].channel->write_handshake());
    co_await ws.async_write(asio::buffer(m1), use_awaitable);
    auto reply = co_await read_json();
    phones[i].channel->read_handshake(*base64_decode(reply.at("data").as_string()));
  }
  auto say = [&](int i, std::string_view text) -> awaitable<void> {
    auto frames = Messages::frames(text);
    std::string frame;
    while (frames.next(frame)) {
      std::string m = data("c" + std::to_string(i), phones[i].channel->encrypt(frame));
      co_await ws.async_write(asio::buffer(m), use_awaitable);
    }
  };
  // "idle": the host measures its memory with every session open and answers with "measured".
  co_await say(0, "idle");
  for (;;) {
    auto m = co_await read_json();
    if (m.at("type") != "data") continue;
    auto text = phones[0].messages.read(phones[0].channel->decrypt(*base64_decode(m.at("data").as_string())));
    if (text && *text == "measured") break;
  }

  // Desktop to phone: "down" asks the router for the messages; the phone counts relay messages
  // (the phone's own decryption is not the host's cost) and answers "done".
  std::size_t count = shared.megabytes * 1024 * 1024 / MESSAGE;
  std::size_t frames_per_message = (MESSAGE + Messages::PAYLOAD - 1) / Messages::PAYLOAD;
  co_await say(0, "down");
  for (std::size_t got = 0; got < count * frames_per_message; ++got) {
    buffer.consume(buffer.size());
    co_await ws.async_read(buffer, use_awaitable);
  }
  co_await say(0, "done");

  // Phone to desktop: the messages are encrypted before the clock starts ("up" from the router).
  // "ready" is encrypted first, since the phone's nonces must follow the order of sending.
  std::string ready;
  {
    auto frames = Messages::frames("ready");
    std::string frame;
    frames.next(frame);
    ready = data("c0", phones[0].channel->encrypt(frame));
  }
  std::string message = desktop_json(MESSAGE);
  std::vector<std::string> wire;
  for (std::size_t n = 0; n < count; ++n) {
    auto frames = Messages::frames(message);
    std::string frame;
    while (frames.next(frame)) wire.push_back(data("c0", phones[0].channel->encrypt(frame)));
  }
  co_await ws.async_write(asio::buffer(ready), use_awaitable);
  // The host's next message is "up" (not decrypted: the phone skipped the bulk messages above).
  for (;;) {
    auto m = co_await read_json();
    if (m.at("type") == "data") break;
    std::fprintf(stderr, "relay: unexpected %s\n", json::write(m).c_str());
  }
  for (const auto& w : wire) co_await ws.async_write(asio::buffer(w), use_awaitable);

  // Bare TLS WebSocket, both ways, the same wire messages.
  auto bare_socket = co_await bare_acceptor.async_accept(use_awaitable);
  Ws bare(std::move(bare_socket), tls);
  co_await bare.next_layer().async_handshake(asio::ssl::stream_base::server, use_awaitable);
  configure(bare);
  co_await bare.async_accept(use_awaitable);
  beast::flat_buffer bare_buffer;
  for (std::size_t got = 0; got < wire.size(); ++got) {
    bare_buffer.consume(bare_buffer.size());
    co_await bare.async_read(bare_buffer, use_awaitable);
  }
  std::string done = "done";
  co_await bare.async_write(asio::buffer(done), use_awaitable);
  bare_buffer.consume(bare_buffer.size());
  co_await bare.async_read(bare_buffer, use_awaitable);  // "up"
  for (const auto& w : wire) co_await bare.async_write(asio::buffer(w), use_awaitable);
  bare_buffer.consume(bare_buffer.size());
  co_await bare.async_read(bare_buffer, tuple_awaitable);  // until the host closes
  (void)ex;
}

// ---------------- parent: the host ----------------

class BenchHost final : public RelayHost {
 public:
  std::optional<std::filesystem::path> desktop_endpoint() const override { return "/tmp/bench-desktop.sock"; }
  void update_status(const bj::object& changes) override {
    if (changes.contains("relayError")) std::fprintf(stderr, "host: relayError %s\n", json::write(changes).c_str());
  }
};

struct Figures {
  long rss_connected = 0;
  long rss_sessions = 0;
  double down_seconds = 0, up_seconds = 0;
  double bare_down_seconds = 0, bare_up_seconds = 0;
  std::size_t wire_messages = 0;
  std::size_t wire_bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Shared shared;
  if (argc > 1) shared.megabytes = std::stoul(argv[1]);
  std::string folder = "/tmp/vl-relay-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(folder);
  make_certificate(folder + "/cert.pem", folder + "/key.pem");
  ::setenv("SSL_CERT_FILE", (folder + "/cert.pem").c_str(), 1);

  test_support::MemorySecretItems items;
  DeviceStore store(items, SERVICE_NAME);
  auto identity = store.identity();
  shared.host_public = std::string(identity.at("publicKey").as_string());
  for (int i = 0; i < SESSIONS; ++i) {
    shared.phones.push_back(noise::KeyPair::generate());
    bj::object device;
    device["id"] = "device-" + std::to_string(i);
    device["publicKey"] = to_hex(as_bytes(raw(shared.phones.back().public_key)));
    device["name"] = "Phone " + std::to_string(i);
    device["credential"] = "credential";
    store.save_device(device);
    shared.device_ids.push_back("device-" + std::to_string(i));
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
      io.notify_fork(asio::io_context::fork_child);
      asio::ssl::context tls(asio::ssl::context::tls_server);
      tls.use_certificate_chain_file(folder + "/cert.pem");
      tls.use_private_key_file(folder + "/key.pem", asio::ssl::context::pem);
      int status = 0;
      asio::co_spawn(io, relay_side(acceptor, bare_acceptor, tls, shared), [&](std::exception_ptr e) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& x) {
            std::fprintf(stderr, "relay side: %s\n", x.what());
          }
          status = 1;
        }
      });
      io.run();
      ::_exit(status);
    }
    io.notify_fork(asio::io_context::fork_parent);
  }

  Figures figures;
  asio::io_context io;
  Pairings pairings(store, "https://localhost:" + std::to_string(port));
  BenchHost host;
  std::string payload;
  std::size_t count = shared.megabytes * 1024 * 1024 / MESSAGE;
  int sessions = 0;
  asio::cancellation_signal stop;

  PhoneRouter router = [&](PhoneLink& link, std::filesystem::path) -> awaitable<void> {
    ++sessions;
    for (;;) {
      auto text = co_await link.receive();
      if (!text) co_return;
      if (*text == "idle") {
        // Every session's handshake came before this message.
        figures.rss_sessions = rss_kib();
        co_await link.send("measured");
      } else if (*text == "down") {
        payload = desktop_json(MESSAGE);
        auto start = Clock::now();
        for (std::size_t n = 0; n < count; ++n) {
          try {
            co_await link.send(payload);
          } catch (const std::exception& e) {
            std::fprintf(stderr, "host: send failed: %s\n", e.what());
            throw;
          }
        }
        auto done = co_await link.receive();
        figures.down_seconds = std::chrono::duration<double>(Clock::now() - start).count();
        (void)done;
      } else if (*text == "ready") {
        auto start = Clock::now();
        co_await link.send("up");
        std::size_t bytes = 0;
        for (std::size_t n = 0; n < count; ++n) bytes += (co_await link.receive())->size();
        figures.up_seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (bytes != count * MESSAGE) std::fprintf(stderr, "phone to desktop: %zu bytes\n", bytes);
        stop.emit(asio::cancellation_type::terminal);
      }
    }
  };

  figures.rss_connected = 0;
  Runtime runtime(host, store, pairings, "https://localhost:" + std::to_string(port), router);
  bool run_done = false;
  asio::co_spawn(io, runtime.run(), asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { run_done = true; }));
  io.run();

  // The bare stream: the same wire messages both ways between the same two processes.
  {
    // The relay "data" messages of one desktop message, at their exact sizes: a frame is 8 header bytes
    // and up to 60000 payload bytes, plus the 16-byte tag, in base64, inside the envelope.
    std::vector<std::string> one_message;
    for (std::size_t offset = 0; offset < MESSAGE; offset += Messages::PAYLOAD) {
      std::size_t frame = Messages::HEADER + std::min(Messages::PAYLOAD, MESSAGE - offset) + 16;
      one_message.push_back(R"({"type":"data","id":"c0","data":")" + std::string((frame + 2) / 3 * 4, 'A') + "\"}");
    }
    figures.wire_messages = count * one_message.size();
    for (const auto& m : one_message) figures.wire_bytes += count * m.size();
    asio::io_context bare_io;
    auto bare_side = [&]() -> awaitable<void> {
      asio::ssl::context tls(asio::ssl::context::tls_client);
      tls.set_default_verify_paths();
      tls.set_verify_mode(asio::ssl::verify_peer);
      Ws ws(co_await asio::this_coro::executor, tls);
      tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), bare_port);
      co_await beast::get_lowest_layer(ws).async_connect(ep, use_awaitable);
      SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
      co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, use_awaitable);
      configure(ws);
      co_await ws.async_handshake("localhost", "/", use_awaitable);
      beast::flat_buffer buffer;
      auto start = Clock::now();
      for (std::size_t n = 0; n < count; ++n)
        for (const auto& w : one_message) co_await ws.async_write(asio::buffer(w), use_awaitable);
      co_await ws.async_read(buffer, use_awaitable);  // "done"
      figures.bare_down_seconds = std::chrono::duration<double>(Clock::now() - start).count();
      start = Clock::now();
      std::string up = "up";
      co_await ws.async_write(asio::buffer(up), use_awaitable);
      for (std::size_t n = 0; n < figures.wire_messages; ++n) {
        buffer.consume(buffer.size());
        co_await ws.async_read(buffer, use_awaitable);
      }
      figures.bare_up_seconds = std::chrono::duration<double>(Clock::now() - start).count();
      co_await ws.async_close(websocket::close_code::normal, tuple_awaitable);
    };
    asio::co_spawn(bare_io, bare_side(), [](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          std::fprintf(stderr, "bare: %s\n", x.what());
        }
      }
    });
    bare_io.run();
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  std::filesystem::remove_all(folder);

  double mb = static_cast<double>(count * MESSAGE) / 1e6;
  double wire_mb = static_cast<double>(figures.wire_bytes) / 1e6;
  std::printf("sessions started: %d (child status %d)\n", sessions, status);
  std::printf("desktop to phone: %.1f MB of desktop JSON in %.3f s = %.1f MB/s (%.1f MB on the wire)\n", mb,
              figures.down_seconds, mb / figures.down_seconds, wire_mb);
  std::printf("  bare TLS WebSocket, same wire bytes: %.3f s = %.1f MB/s of wire; host path at %.0f%% of it\n",
              figures.bare_down_seconds, wire_mb / figures.bare_down_seconds,
              100.0 * figures.bare_down_seconds / figures.down_seconds);
  std::printf("phone to desktop: %.1f MB of desktop JSON in %.3f s = %.1f MB/s\n", mb, figures.up_seconds,
              mb / figures.up_seconds);
  std::printf("  bare TLS WebSocket, same wire bytes: %.3f s = %.1f MB/s of wire; host path at %.0f%% of it\n",
              figures.bare_up_seconds, wire_mb / figures.bare_up_seconds,
              100.0 * figures.bare_up_seconds / figures.up_seconds);
  std::printf("resident memory with %d connected idle device sessions: %.1f MiB\n", SESSIONS,
              figures.rss_sessions / 1024.0);
  return 0;
}
