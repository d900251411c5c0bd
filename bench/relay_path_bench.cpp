// The relay path of a paired phone, end to end on loopback, in two processes: this process is the host
// (relay runtime, peer, a forwarding stand-in for the phone session router); a forked child is the
// relay server and the phone. Figures:
//  - desktop to phone: large desktop messages through peer framing, encryption, base64, relay message
//    and TLS, in MB/s of desktop JSON, beside a bare TLS WebSocket send of the same wire bytes in
//    messages of the same size through the same stream settings (goal: at least 50%);
//  - phone to desktop: the same the other way (relay message, base64, decryption, reassembly, queue);
//  - resident memory of the host with 50 connected idle device sessions (goal: under 40 MiB);
//  - APK downloads on a further device session served by the real phone session router (its
//    "mobile/files/download*" methods: 256 KiB pieces in base64 inside JSON-RPC replies, then framing,
//    encryption and the relay message): MB/s of file bytes as the phone gets them, each piece decoded
//    and the whole checked against the announced SHA-256, twice with one piece asked for at a time and
//    once with two; and what the host's resident memory grows by while each runs (goal: under 2 MiB).
// A side that fails or ends early ends the run with status 1 and says why.
// Usage: relay_path_bench [megabytes per direction and of the APK, default 64]
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "../tests/support/identity/memory_secret_items.hpp"
#include "router/router.hpp"
#include "files/downloads.hpp"
#include "router/thread_titles.hpp"
#include "common/clock.hpp"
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
using relay_bench::data_message;
using relay_bench::raw;
using relay_bench::rss_kib;
using relay_bench::Ws;

namespace {

constexpr int SESSIONS = 50;
constexpr std::size_t MESSAGE = 8 * 1024 * 1024;  // one desktop message
constexpr auto tuple_awaitable = asio::as_tuple(use_awaitable);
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

// What the phone side measured of the APK download, in a mapping shared by both processes.
struct DownloadFigures {
  int in_flight = 1;  // pieces the phone asks for ahead of the one it decodes
  double seconds = 0;
  std::int64_t bytes = 0;
  int pieces = 0;
  bool digest_matched = false;
};

struct Shared {
  relay_bench::Devices devices;  // SESSIONS idle-measured phones, then the downloading one
  std::string host_public;
  std::size_t megabytes = 64;
  std::string apk;  // the linked APK the phone downloads
  std::span<DownloadFigures> downloads;
};

std::string sha256_hex(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx, digest, &size);
  return to_hex(std::span<const std::uint8_t>(digest, size));
}

// ---------------- child: relay server and phones ----------------

struct Phone {
  std::string session;  // the relay's id of its device session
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

  // A device session with its IK handshake; the host starts a router for each.
  std::vector<Phone> phones(SESSIONS + 1);
  std::int64_t next_id = 1;  // of the downloading phone's requests
  std::string host_key = *from_hex(shared.host_public);
  auto open_session = [&](int i, std::string session) -> awaitable<void> {
    Phone& phone = phones[i];
    phone.session = std::move(session);
    std::string open_text = relay_bench::open_message(phone.session, shared.devices.ids[i]);
    co_await ws.async_write(asio::buffer(open_text), use_awaitable);
    phone.channel.emplace(noise::Pattern::IK, true, raw(shared.devices.phones[i].private_key), host_key);
    std::string m1 = data_message(phone.session, phone.channel->write_handshake());
    co_await ws.async_write(asio::buffer(m1), use_awaitable);
    auto reply = co_await read_json();
    phone.channel->read_handshake(*base64_decode(reply.at("data").as_string()));
  };
  for (int i = 0; i < SESSIONS; ++i) co_await open_session(i, "c" + std::to_string(i));
  auto say = [&](int i, std::string_view text) -> awaitable<void> {
    auto frames = Messages::frames(text);
    std::string frame;
    while (frames.next(frame)) {
      std::string m = data_message(phones[i].session, phones[i].channel->encrypt(frame));
      co_await ws.async_write(asio::buffer(m), use_awaitable);
    }
  };
  // The next whole message of phone i's session, decrypted and reassembled.
  auto hear = [&](int i) -> awaitable<std::string> {
    for (;;) {
      auto m = co_await read_json();
      if (m.at("type") != "data" || m.at("id").as_string() != phones[i].session) {
        std::fprintf(stderr, "relay: unexpected %s\n", json::write(m).substr(0, 200).c_str());
        continue;
      }
      auto text = phones[i].messages.read(phones[i].channel->decrypt(*base64_decode(m.at("data").as_string())));
      if (text) co_return std::move(*text);
    }
  };
  // "idle": the host measures its memory with every session open and answers with "measured".
  co_await say(0, "idle");
  if (co_await hear(0) != "measured") throw std::runtime_error("no memory figure from the host");

  // APK downloads, as a phone does them: start, then the pieces in order, each decoded and digested,
  // then end. The same file three times in the same session: one piece asked for at a time, first in
  // a process that has never served one, then again once the allocator has met the sizes involved;
  // then with the next piece asked for before the current one has arrived, so that the host prepares
  // it while the phone decodes.
  for (DownloadFigures& figures : shared.downloads) {
    const int apk = SESSIONS;
    if (phones[apk].session.empty()) co_await open_session(apk, "apk");
    auto ask = [&](std::string method, bj::object params) -> awaitable<std::int64_t> {
      std::int64_t id = next_id++;
      bj::object request;
      request["id"] = id;
      request["method"] = method;
      request["params"] = std::move(params);
      co_await say(apk, json::write(request));
      co_return id;
    };
    auto answer = [&](std::int64_t id) -> awaitable<bj::object> {
      bj::object reply = json::parse(co_await hear(apk)).as_object();
      const bj::value* result = reply.if_contains("result");
      if (!result || !result->is_object() || reply.at("id") != id || result->as_object().contains("error"))
        throw std::runtime_error("request " + std::to_string(id) + " answered " + json::write(reply).substr(0, 300));
      co_return result->as_object();
    };
    // (Named parameter objects: GCC 12 miscompiles braced lists inside a co_await expression.)
    bj::object start_params;
    start_params["path"] = shared.apk;
    std::int64_t start_id = co_await ask("mobile/files/downloadStart", std::move(start_params));
    bj::object started = co_await answer(start_id);
    std::string download_id(started.at("id").as_string());
    std::int64_t size = started.at("size").as_int64();
    EVP_MD_CTX* digest = EVP_MD_CTX_new();
    EVP_DigestInit_ex(digest, EVP_sha256(), nullptr);
    auto start = Clock::now();
    std::deque<std::pair<std::int64_t, std::int64_t>> asked;  // request id, offset
    std::int64_t next_offset = 0, received = 0;
    int pieces = 0;
    while (received < size) {
      while (asked.size() < static_cast<std::size_t>(figures.in_flight) && next_offset < size) {
        bj::object chunk_params;
        chunk_params["id"] = download_id;
        chunk_params["offset"] = next_offset;
        std::int64_t id = co_await ask("mobile/files/downloadChunk", std::move(chunk_params));
        asked.emplace_back(id, next_offset);
        next_offset += static_cast<std::int64_t>(PIECE_SIZE);
      }
      if (asked.empty()) throw std::runtime_error("the pieces ended before the announced size");
      auto [id, offset] = asked.front();
      asked.pop_front();
      bj::object piece = co_await answer(id);
      if (piece.at("offset").as_int64() != offset || offset != received)
        throw std::runtime_error("a piece came back at another offset");
      auto bytes = base64_decode(piece.at("data").as_string());
      if (!bytes || bytes->empty()) throw std::runtime_error("an empty or undecodable piece");
      EVP_DigestUpdate(digest, bytes->data(), bytes->size());
      received += static_cast<std::int64_t>(bytes->size());
      ++pieces;
    }
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.bytes = received;
    figures.pieces = pieces;
    figures.digest_matched = sha256_hex(digest) == started.at("sha256").as_string();
    EVP_MD_CTX_free(digest);
    bj::object end_params;
    end_params["id"] = download_id;
    std::int64_t end_id = co_await ask("mobile/files/downloadEnd", std::move(end_params));
    co_await answer(end_id);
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
    ready = data_message("c0", phones[0].channel->encrypt(frame));
  }
  std::string message = desktop_json(MESSAGE);
  std::vector<std::string> wire;
  for (std::size_t n = 0; n < count; ++n) {
    auto frames = Messages::frames(message);
    std::string frame;
    while (frames.next(frame)) wire.push_back(data_message("c0", phones[0].channel->encrypt(frame)));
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
  explicit BenchHost(std::filesystem::path desktop) : desktop_(std::move(desktop)) {}
  std::optional<std::filesystem::path> desktop_endpoint() const override { return desktop_; }
  void update_status(const bj::object& changes) override {
    if (changes.contains("relayError")) std::fprintf(stderr, "host: relayError %s\n", json::write(changes).c_str());
  }

 private:
  std::filesystem::path desktop_;
};

struct Figures {
  long rss_connected = 0;
  long rss_sessions = 0;
  double down_seconds = 0, up_seconds = 0;
  double bare_down_seconds = 0, bare_up_seconds = 0;
  std::size_t wire_messages = 0;
  std::size_t wire_bytes = 0;
};

// The host's resident memory (KiB) when a download was asked for, and the most seen while it ran.
struct DownloadMemory {
  long before = 0, peak = 0;
};

// The downloading session's phone link, noting the host's resident memory as each download is asked
// for (and resetting the kernel's peak) and the peak since then after every reply it sends, so buffers
// freed within one piece count too.
class MeasuredLink final : public PhoneLink {
 public:
  MeasuredLink(PhoneLink& link, std::vector<DownloadMemory>& memory) : link_(link), memory_(memory) {}
  awaitable<std::optional<std::string>> receive() override {
    auto text = co_await link_.receive();
    if (text && text->find("mobile/files/downloadStart") != std::string::npos) {
      relay_bench::reset_peak_rss();
      long now = rss_kib();
      memory_.push_back({now, now});
    }
    co_return text;
  }
  awaitable<void> send(std::string text) override {
    co_await link_.send(std::move(text));
    if (!memory_.empty()) memory_.back().peak = std::max(memory_.back().peak, relay_bench::peak_rss_kib());
  }
  awaitable<void> close(int code, std::string reason) override { co_await link_.close(code, std::move(reason)); }

 private:
  PhoneLink& link_;
  std::vector<DownloadMemory>& memory_;
};

// A desktop app server that accepts the router's connection and says nothing: the download methods
// are answered by the router itself.
awaitable<void> quiet_desktop(asio::local::stream_protocol::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
    if (ec) co_return;
    auto serve = [](asio::local::stream_protocol::socket socket) -> awaitable<void> {
      websocket::stream<asio::local::stream_protocol::socket> ws(std::move(socket));
      auto [accept_error] = co_await ws.async_accept(tuple_awaitable);
      beast::flat_buffer buffer;
      while (!accept_error) {
        auto [read_error, n] = co_await ws.async_read(buffer, tuple_awaitable);
        if (read_error) co_return;
        buffer.consume(n);
      }
    };
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

// `megabytes` MiB of random bytes as an APK.
void write_apk(const std::string& path, std::size_t megabytes) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < megabytes; ++i) {
    RAND_bytes(reinterpret_cast<unsigned char*>(block.data()), static_cast<int>(block.size()));
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  Shared shared;
  if (argc > 1) shared.megabytes = std::stoul(argv[1]);
  std::string folder = "/tmp/vl-relay-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(folder + "/home");
  relay_bench::make_certificate(folder + "/cert.pem", folder + "/key.pem", 9);
  ::setenv("SSL_CERT_FILE", (folder + "/cert.pem").c_str(), 1);
  shared.apk = std::filesystem::weakly_canonical(folder + "/app.apk").string();
  write_apk(shared.apk, shared.megabytes);
  constexpr std::size_t DOWNLOADS = 3;
  void* mapping =
      ::mmap(nullptr, DOWNLOADS * sizeof(DownloadFigures), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) throw std::runtime_error("mmap failed");
  auto* downloads = static_cast<DownloadFigures*>(mapping);
  for (std::size_t i = 0; i < DOWNLOADS; ++i) new (downloads + i) DownloadFigures{.in_flight = i + 1 < DOWNLOADS ? 1 : 2};
  shared.downloads = std::span(downloads, DOWNLOADS);

  test_support::MemorySecretItems items;
  DeviceStore store(items, relay_bench::SERVICE_NAME);
  auto identity = store.ensure_identity();
  shared.host_public = std::string(identity.at("publicKey").as_string());
  relay_bench::pair_devices(store, shared.devices, SESSIONS + 1);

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
  BenchHost host(folder + "/desktop.sock");
  asio::local::stream_protocol::acceptor desktop(io, asio::local::stream_protocol::endpoint(folder + "/desktop.sock"));
  asio::co_spawn(io, quiet_desktop(desktop), asio::detached);
  asio::thread_pool workers(2);
  ThreadTitles titles(io.get_executor());
  BridgeServices services{workers.get_executor(), titles, HostPaths::for_user(folder + "/home")};
  std::string payload;
  std::size_t count = shared.megabytes * 1024 * 1024 / MESSAGE;
  int sessions = 0;
  asio::cancellation_signal stop;
  std::string failed;  // why the run broke, when it did
  std::vector<DownloadMemory> download_memory;

  PhoneRouter router = [&](PhoneLink& link, std::filesystem::path endpoint) -> awaitable<void> {
    if (sessions++ == SESSIONS) {
      // The downloading phone's session: the real router with the APK linked in its conversation.
      SessionFiles files;
      files.allowed->insert(shared.apk);
      MeasuredLink measured(link, download_memory);
      co_await handle_phone(measured, std::move(endpoint), services, std::move(files));
      co_return;
    }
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

  // The relay side ending before the host is done is a failure, not a reason to reconnect forever.
  asio::signal_set child_ended(io, SIGCHLD);
  child_ended.async_wait([&](boost::system::error_code ec, int) {
    if (ec) return;
    failed = "the relay and phone side ended before the host was done";
    stop.emit(asio::cancellation_type::terminal);
  });

  figures.rss_connected = 0;
  Runtime runtime(host, pairings, "https://localhost:" + std::to_string(port), router);
  asio::co_spawn(io, runtime.run(), asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) {
                   child_ended.cancel();
                   boost::system::error_code ignored;
                   desktop.close(ignored);
                 }));
  io.run();
  workers.join();
  if (!failed.empty()) {
    int status = 0;
    ::waitpid(child, &status, 0);
    std::filesystem::remove_all(folder);
    std::fprintf(stderr, "relay_path_bench: %s\n", failed.c_str());
    return 1;
  }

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
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "relay_path_bench: the relay and phone side failed (status %d)\n", status);
    return 1;
  }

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
  bool downloads_ok = download_memory.size() == shared.downloads.size();
  for (std::size_t i = 0; i < shared.downloads.size(); ++i) {
    const DownloadFigures& d = shared.downloads[i];
    downloads_ok = downloads_ok && d.digest_matched && d.bytes > 0;
    std::printf("APK download %zu through the relay path, %d piece%s in flight: %.1f MB in %d pieces in %.3f s = %.1f MB/s of "
                "file bytes%s\n",
                i + 1, d.in_flight, d.in_flight == 1 ? "" : "s", static_cast<double>(d.bytes) / 1e6, d.pieces, d.seconds,
                static_cast<double>(d.bytes) / 1e6 / d.seconds, d.digest_matched ? ", SHA-256 matched" : ", SHA-256 DIFFERS");
    if (i < download_memory.size())
      std::printf("  host resident memory: %ld KiB when asked for, %ld KiB at most while it ran (+%ld KiB)\n",
                  download_memory[i].before, download_memory[i].peak, download_memory[i].peak - download_memory[i].before);
  }
  return downloads_ok ? 0 : 1;
}
