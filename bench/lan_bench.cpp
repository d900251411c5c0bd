// LAN transfer and APK download figures, on loopback in one process.
//  - LAN transfer of a 512 MiB file to a client that reads as fast as it can (Beast TLS WebSocket
//    client on its own thread), in MB/s, beside a bare TLS 1.3 stream of the same bytes in 64 KiB
//    writes with the same cipher in the same run (goal: at least 70%);
//  - resident memory added by one transfer in progress (sampled while it runs; goal: under 2 MiB);
//  - the download side of an APK piece through the phone path: Downloads::chunk (identity check, read,
//    base64) and the JSON reply around it, in MB/s of file bytes.
// Usage: lan_bench [megabytes, default 512]
#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "router/router.hpp"
#include "files/downloads.hpp"
#include "router/file_links.hpp"
#include "files/lan_transfer.hpp"
#include "common/crypto.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace bj = boost::json;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace velmora;

namespace {

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

class OneAddress : public Commands {
 public:
  CommandResult run(const std::string&, const std::vector<std::string>&, std::chrono::milliseconds) override {
    return {0, "en0: flags=1<UP>\n\tinet 192.168.1.20 netmask 0xffffff00\n", ""};
  }
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Reads a LAN transfer as fast as it can; samples resident memory every 64 MiB.
struct LanClient {
  std::uint64_t received = 0;
  std::string cipher;
  long peak_rss = 0;
  std::string close_reason;
};

LanClient read_transfer(int port, const std::string& ticket) {
  LanClient out;
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_verify_mode(asio::ssl::verify_none);  // the benchmark measures; the pin is checked in the tests
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io, tls);
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  out.cipher = SSL_get_cipher_name(ws.next_layer().native_handle());
  ws.set_option(websocket::stream_base::decorator(
      [&](websocket::request_type& r) { r.set(beast::http::field::authorization, "Bearer " + ticket); }));
  ws.read_message_max(1 << 20);
  ws.handshake("127.0.0.1", "/apk");
  beast::flat_buffer buffer;
  std::uint64_t next_sample = 64 << 20;
  for (;;) {
    beast::error_code ec;
    std::size_t n = ws.read(buffer, ec);
    if (ec) {
      out.close_reason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
      break;
    }
    if (ws.got_binary()) out.received += n;
    buffer.consume(buffer.size());
    if (out.received >= next_sample) {
      out.peak_rss = std::max(out.peak_rss, rss_kib());
      next_sample += 64 << 20;
    }
  }
  return out;
}

// The same bytes through a bare TLS stream in 64 KiB writes: (MB/s, cipher).
std::pair<double, std::string> bare_tls(const fs::path& file, std::uint64_t size, const fs::path& cert,
                                        const fs::path& key) {
  asio::io_context io;
  asio::ssl::context server_tls(asio::ssl::context::tls_server);
  server_tls.use_certificate_chain_file(cert.string());
  server_tls.use_private_key_file(key.string(), asio::ssl::context::pem);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int port = acceptor.local_endpoint().port();
  std::thread server([&] {
    tcp::socket socket(io);
    acceptor.accept(socket);
    asio::ssl::stream<tcp::socket> s(std::move(socket), server_tls);
    s.handshake(asio::ssl::stream_base::server);
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buf(65536);
    std::uint64_t sent = 0;
    while (sent < size) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - sent));
      in.read(buf.data(), static_cast<std::streamsize>(want));  // a read of the file, as the server does
      asio::write(s, asio::buffer(buf.data(), want));
      sent += want;
    }
    // Not a TLS shutdown: it would wait for the client's close_notify, which a reader that has its
    // bytes never sends.
    boost::system::error_code ec;
    s.next_layer().close(ec);
  });
  asio::io_context cio;
  asio::ssl::context client_tls(asio::ssl::context::tls_client);
  asio::ssl::stream<tcp::socket> c(cio, client_tls);
  c.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  c.handshake(asio::ssl::stream_base::client);
  std::string cipher = SSL_get_cipher_name(c.native_handle());
  auto t = Clock::now();
  std::vector<char> buf(1 << 20);
  std::uint64_t got = 0;
  boost::system::error_code ec;
  while (got < size) {
    std::size_t n = c.read_some(asio::buffer(buf), ec);
    if (ec) break;
    got += n;
  }
  double s = seconds_since(t);
  server.join();
  return {static_cast<double>(got) / s / 1e6, cipher};
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t megabytes = argc > 1 ? std::stoull(argv[1]) : 512;
  std::uint64_t size = megabytes << 20;
  fs::path folder = "/var/tmp/vl-lan-bench-" + std::to_string(::getpid());
  fs::create_directories(folder);
  HostPaths paths = HostPaths::for_user(folder / "home");
  fs::path file = folder / "big.apk";
  {
    // Real bytes, not a sparse file: the page cache holds them after the first pass.
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    random_bytes({reinterpret_cast<std::uint8_t*>(block.data()), block.size()});
    for (std::uint64_t i = 0; i < megabytes; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  double load[3] = {};
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
    std::fclose(f);
  }
  std::printf("load average at start: %.2f %.2f %.2f on %u cores\n", load[0], load[1], load[2],
              std::thread::hardware_concurrency());

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  asio::thread_pool pool(4);
  OneAddress commands;
  LanSettings settings;
  settings.listen_address = "127.0.0.1";  // in place of the address the listing names
  LanTransfer lan(io.get_executor(), pool.get_executor(), commands, settings);
  std::thread loop([&] { io.run(); });
  asio::co_spawn(io, lan.start(paths), asio::use_future).get();
  CertificateFiles cert = lan_certificate(paths);

  // Warm the page cache.
  {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buf(1 << 20);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size()))) {
    }
  }

  for (int round = 0; round < 3; ++round) {
    auto shared = SharedFile::open(file);
    auto offer = asio::co_spawn(io, lan.offer("bench", shared, *shared->status()), asio::use_future).get();
    long rss_before = rss_kib();
    auto t = Clock::now();
    LanClient c = read_transfer(lan.port(), std::string(offer->at("ticket").as_string()));
    double lan_mbs = static_cast<double>(c.received) / seconds_since(t) / 1e6;
    auto [bare_mbs, bare_cipher] = bare_tls(file, size, cert.certificate, cert.key);
    std::printf("round %d: LAN transfer %.1f MB/s (%s, %s), bare TLS stream %.1f MB/s (%s): %.0f%%; "
                "resident +%ld KiB during the transfer\n",
                round + 1, lan_mbs, c.cipher.c_str(), c.close_reason.c_str(), bare_mbs, bare_cipher.c_str(),
                100.0 * lan_mbs / bare_mbs, c.peak_rss - rss_before);
  }

  // The download side of the phone path: pieces of 256 KiB, base64 and the JSON reply.
  {
    FileSet allowed;
    allowed.insert(local_path(file.string()));
    Downloads downloads(pool.get_executor());
    auto on_loop = [&](auto op) { return asio::co_spawn(io, std::move(op), asio::use_future).get(); };
    bj::object started = on_loop(downloads.start(bj::object{{"path", file.string()}}, allowed));
    bj::object request{{"id", 9}, {"method", "mobile/files/downloadChunk"}};
    std::uint64_t bytes = 0;
    auto t = Clock::now();
    std::size_t reply_bytes = 0;
    for (std::uint64_t offset = 0; offset < size; offset += PIECE_SIZE) {
      bj::object piece = on_loop(downloads.chunk(bj::object{{"id", started.at("id")}, {"offset", offset}}));
      std::string reply = result_reply(request, std::move(piece), false);
      reply_bytes += reply.size();
      bytes += std::min<std::uint64_t>(PIECE_SIZE, size - offset);
    }
    double s = seconds_since(t);
    std::printf("APK pieces (identity check, read, base64, reply JSON): %.1f MB/s of file bytes, %zu-byte replies\n",
                static_cast<double>(bytes) / s / 1e6, reply_bytes / ((size + PIECE_SIZE - 1) / PIECE_SIZE));
    on_loop(downloads.close());
  }

  asio::co_spawn(io, lan.close(), asio::use_future).get();
  work.reset();
  io.stop();
  loop.join();
  pool.join();
  fs::remove_all(folder);
  return 0;
}
