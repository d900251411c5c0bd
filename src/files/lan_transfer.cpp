#include "files/lan_transfer.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/array.hpp>
#include <array>
#include <cctype>
#include <iostream>
#include <list>
#include <map>
#include <set>

#include "async/jobs.hpp"
#include "async/mutex.hpp"
#include "async/task_group.hpp"
#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "platform/command_stand_ins.hpp"
#include "platform/descriptors.hpp"
#include "platform/interfaces.hpp"
#include "platform/system.hpp"

namespace velmora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace bj = boost::json;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

// ---- interface addresses ----

namespace {

bool word_character(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// "inet a.b.c.d" at the start of an indented line; the four groups, or none.
std::optional<std::array<unsigned, 4>> inet_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  if (i == 0) return std::nullopt;
  constexpr std::string_view INET = "inet ";
  if (line.substr(i, INET.size()) != INET) return std::nullopt;
  i += INET.size();
  std::array<unsigned, 4> groups{};
  for (int g = 0; g < 4; ++g) {
    if (g > 0) {
      if (i >= line.size() || line[i] != '.') return std::nullopt;
      ++i;
    }
    std::size_t start = i;
    unsigned value = 0;
    while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) {
      if (value < 1000) value = value * 10 + static_cast<unsigned>(line[i] - '0');
      ++i;
    }
    if (i == start || value > 255) return std::nullopt;  // no digits, or no IPv4 address
    groups[g] = value;
  }
  if (i < line.size() && word_character(line[i])) return std::nullopt;
  return groups;
}

bool is_private(const std::array<unsigned, 4>& a) {
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

}  // namespace

std::vector<std::string> private_addresses(std::string_view output) {
  std::vector<std::string> found;
  std::string interface;
  std::size_t pos = 0;
  while (pos <= output.size() && found.size() < ADDRESS_LIMIT) {
    std::size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (!std::isspace(static_cast<unsigned char>(line[0]))) {
      interface = std::string(line.substr(0, line.find(':')));
      continue;
    }
    auto groups = inet_line(line);
    if (!groups) continue;
    if (interface.starts_with("lo") || interface.starts_with("utun") || interface.starts_with("ipsec")) continue;
    if (!is_private(*groups)) continue;
    std::string text = std::to_string((*groups)[0]) + "." + std::to_string((*groups)[1]) + "." +
                       std::to_string((*groups)[2]) + "." + std::to_string((*groups)[3]);
    if (std::find(found.begin(), found.end(), text) == found.end()) found.push_back(std::move(text));
  }
  return found;
}

// ---- certificate ----

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};

[[noreturn]] void certificate_failure(const std::string& what) {
  throw Failure(FailureKind::io, "LAN transfer certificate: " + what);
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<std::size_t>(n) : 0);
}

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Whether the key is the certificate's: the two are written one after the other, and a crash between
// the writes leaves a pair that TLS would refuse at every start.
bool pair_matches(const CertificateFiles& files) {
  try {
    auto cert_text = read_file(files.certificate);
    auto key_text = read_file(files.key);
    if (!cert_text || !key_text) return false;
    std::unique_ptr<BIO, BioFree> cert_bio(BIO_new_mem_buf(cert_text->data(), static_cast<int>(cert_text->size())));
    std::unique_ptr<BIO, BioFree> key_bio(BIO_new_mem_buf(key_text->data(), static_cast<int>(key_text->size())));
    if (!cert_bio || !key_bio) return false;
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    OPENSSL_cleanse(key_text->data(), key_text->size());  // the BIO reads it in place
    ERR_clear_error();
    return cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
  } catch (const Failure&) {
    return false;
  }
}

}  // namespace

void generate_lan_certificate(const fs::path& certificate, const fs::path& key_file) {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  if (!key) certificate_failure("key generation failed");
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) certificate_failure("cannot build");

  // Random, positive, at most 20 bytes: 159 random bits, never zero.
  std::array<std::uint8_t, 20> serial_bytes{};
  do {
    random_bytes(serial_bytes);
    serial_bytes[0] &= 0x7F;
  } while (std::all_of(serial_bytes.begin(), serial_bytes.end(), [](std::uint8_t b) { return b == 0; }));
  std::unique_ptr<BIGNUM, BnFree> serial(BN_bin2bn(serial_bytes.data(), serial_bytes.size(), nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
    certificate_failure("cannot set the serial number");

  X509_NAME* name = X509_get_subject_name(cert.get());
  std::string cn(LAN_COMMON_NAME);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1)
    certificate_failure("cannot set the name");
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), 3650, 0, nullptr))
    certificate_failure("cannot set the validity");
  if (X509_set_pubkey(cert.get(), key.get()) != 1 || X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    certificate_failure("cannot sign");

  std::unique_ptr<BIO, BioFree> key_pem(BIO_new(BIO_s_mem()));
  std::unique_ptr<BIO, BioFree> cert_pem(BIO_new(BIO_s_mem()));
  if (!key_pem || !cert_pem ||
      PEM_write_bio_PrivateKey(key_pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(cert_pem.get(), cert.get()) != 1)
    certificate_failure("cannot encode");
  std::string key_text = bio_text(key_pem.get());
  write_file_atomic(key_file, key_text);
  OPENSSL_cleanse(key_text.data(), key_text.size());
  write_file_atomic(certificate, bio_text(cert_pem.get()));
}

CertificateFiles lan_certificate(const HostPaths& paths) {
  CertificateFiles preferred{paths.base / "server.crt", paths.base / "server.key"};
  if (file_exists(preferred.certificate) && file_exists(preferred.key)) return preferred;
  std::error_code ec;
  if (!fs::is_directory(paths.host, ec)) {
    fs::create_directories(paths.host, ec);
    if (ec) throw Failure(FailureKind::io, "create " + paths.host.string() + ": " + ec.message());
    fs::permissions(paths.host, fs::perms::owner_all, ec);
  }
  CertificateFiles own{paths.host / "lan.crt", paths.host / "lan.key"};
  if (!file_exists(own.certificate) || !file_exists(own.key) || !pair_matches(own))
    generate_lan_certificate(own.certificate, own.key);
  return own;
}

std::string certificate_pin(const fs::path& certificate) {
  auto text = read_file(certificate);
  if (!text) certificate_failure(certificate.string() + " is missing");
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  std::unique_ptr<X509, X509Free> cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) certificate_failure(certificate.string() + " holds no certificate");
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) certificate_failure("cannot encode " + certificate.string());
  std::string pin = sha256_hex(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  return pin;
}

// ---- the server ----

namespace {

struct Ticket {
  std::string owner;
  std::shared_ptr<SharedFile> file;
  Fingerprint print;
  std::int64_t size = 0;
  double expiry = 0;
};

using Tls = beast::ssl_stream<beast::tcp_stream>;
using Socket = websocket::stream<Tls>;

// The ticket of a request: its Authorization header without one leading "Bearer ".
std::string ticket_of(const http::request<http::empty_body>& request) {
  auto it = request.find(http::field::authorization);
  std::string value = it == request.end() ? std::string() : std::string(it->value());
  constexpr std::string_view BEARER = "Bearer ";
  if (value.starts_with(BEARER)) value.erase(0, BEARER.size());
  return value;
}

}  // namespace

struct LanTransfer::State : std::enable_shared_from_this<LanTransfer::State> {
  State(asio::any_io_executor loop, asio::any_io_executor workers, Commands& commands, LanSettings settings)
      : loop(loop),
        workers(std::move(workers)),
        commands(commands),
        settings(std::move(settings)),
        accepting(loop),
        serving(loop),
        expiry(loop),
        watching(loop) {
    if (!this->settings.clock) this->settings.clock = monotonic_seconds;
  }

  asio::any_io_executor loop;
  asio::any_io_executor workers;
  Commands& commands;
  LanSettings settings;

  // All of it on the loop: the server's readiness, the tickets, the listeners by the address they are bound to, the accept loops, the connections'
  // tasks and their streams (to end them at close), the connections that have not shown a valid ticket
  // (in all and by source address), and the wake-up at the next ticket expiry.
  AsyncMutex start_lock;  // one start at a time
  bool is_running = false;
  int port = 0;  // of the listeners; 0 while there are none
  std::string pin;
  std::shared_ptr<asio::ssl::context> tls;
  std::map<std::string, Ticket> tickets;
  std::map<std::string, std::shared_ptr<tcp::acceptor>> listeners;
  TaskGroup accepting;
  TaskGroup serving;
  std::set<Socket*> connections;
  std::size_t unchecked = 0;
  std::map<asio::ip::address, std::size_t> unchecked_from;
  class UncheckedSlot;
  std::list<UncheckedSlot*> unchecked_order;  // oldest first
  asio::steady_timer expiry;
  TaskGroup watching;  // watch_expiry, while listening

  double now() const { return settings.clock(); }

  bool valid(const std::string& ticket) {
    auto it = tickets.find(ticket);
    return it != tickets.end() && now() < it->second.expiry;
  }

  // Looks up and removes in one step: a ticket serves one connection only.
  std::optional<Ticket> take(const std::string& ticket) {
    auto it = tickets.find(ticket);
    if (it == tickets.end()) return std::nullopt;
    Ticket t = std::move(it->second);
    tickets.erase(it);
    return t;
  }

  // Drops the expired tickets and gives the earliest expiry of the rest; none when no ticket is live.
  std::optional<double> next_expiry() {
    double at = now();
    std::erase_if(tickets, [&](const auto& kv) { return at >= kv.second.expiry; });
    std::optional<double> next;
    for (const auto& [key, t] : tickets)
      if (!next || t.expiry < *next) next = t.expiry;
    return next;
  }

  bool authorize(const http::request<http::empty_body>& request) {
    return request.target() == "/apk" && valid(ticket_of(request));
  }

  std::string bind_address(const std::string& offered) const {
    return settings.listen_address.empty() ? lan_listen_address(offered) : settings.listen_address;
  }

  // Loop. Listens on every offered address not yet listened on, on the listeners' common port (chosen by
  // the system for the first); an address that cannot be bound is left out. Gives the offered addresses
  // served and the port.
  std::pair<std::vector<std::string>, int> listen_on(const std::vector<std::string>& offered) {
    std::vector<std::string> served;
    for (const auto& address : offered) {
      std::string bind = bind_address(address);
      if (!listeners.contains(bind)) {
        boost::system::error_code ec;
        auto acceptor = std::make_shared<tcp::acceptor>(loop);
        tcp::endpoint endpoint(asio::ip::make_address_v4(bind, ec), static_cast<unsigned short>(listeners.empty() ? 0 : port));
        if (!ec) acceptor->open(endpoint.protocol(), ec);
        if (!ec) mark_close_on_exec(acceptor->native_handle());
        if (!ec) acceptor->bind(endpoint, ec);
        if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
          std::cerr << "LAN transfer: cannot listen on " << bind << ": " << ec.message() << std::endl;
          continue;
        }
        if (listeners.empty()) port = acceptor->local_endpoint().port();
        listeners.emplace(bind, acceptor);
        accepting.spawn(accept_loop(shared_from_this(), acceptor));
      }
      served.push_back(address);
    }
    if (!listeners.empty() && watching.empty()) watching.spawn(watch_expiry(shared_from_this()));
    return {served, port};
  }

  // Loop. Stops listening once no ticket is live; connections in progress go on.
  void close_if_idle() {
    if (listeners.empty() || next_expiry()) return;
    boost::system::error_code ignored;
    for (auto& [address, acceptor] : listeners) acceptor->close(ignored);
    listeners.clear();
    port = 0;
    expiry.cancel();
  }

  // Loop. Wakes at each ticket expiry while listening and stops listening after the last.
  static asio::awaitable<void> watch_expiry(std::shared_ptr<State> self) {
    while (!self->listeners.empty()) {
      auto next = self->next_expiry();
      if (!next) {
        self->close_if_idle();
        break;
      }
      auto wait = std::chrono::duration<double>(std::max(0.0, *next - self->now()) + 0.01);
      self->expiry.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
      co_await self->expiry.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  // A connection's place among those that have not shown a valid ticket; given back once it has, or
  // when it ends.
  class UncheckedSlot {
   public:
    UncheckedSlot(State& state, asio::ip::address from, Socket& ws) : state_(state), from_(from), ws_(ws) {
      ++state_.unchecked;
      ++state_.unchecked_from[from_];
      place_ = state_.unchecked_order.insert(state_.unchecked_order.end(), this);
    }
    ~UncheckedSlot() { release(); }
    UncheckedSlot(const UncheckedSlot&) = delete;
    UncheckedSlot& operator=(const UncheckedSlot&) = delete;
    void release() {
      if (!held_) return;
      held_ = false;
      --state_.unchecked;
      if (--state_.unchecked_from[from_] == 0) state_.unchecked_from.erase(from_);
      state_.unchecked_order.erase(place_);
    }
    // Gives the place up at once and closes the connection (its coroutine ends on the closed socket).
    void evict() {
      release();
      boost::system::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    }

   private:
    State& state_;
    asio::ip::address from_;
    Socket& ws_;
    std::list<UncheckedSlot*>::iterator place_;
    bool held_ = true;
  };

  static asio::awaitable<void> accept_loop(std::shared_ptr<State> self, std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (!acceptor->is_open() || ec == asio::error::operation_aborted) break;
      if (ec) {  // out of descriptors and the like: breathe, then go on
        asio::steady_timer pause(self->loop, LAN_ACCEPT_PAUSE);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      mark_close_on_exec(socket.native_handle());
      boost::system::error_code rec;
      auto from = socket.remote_endpoint(rec).address();
      auto known = rec ? self->unchecked_from.end() : self->unchecked_from.find(from);
      if (rec || (known != self->unchecked_from.end() && known->second >= UNCHECKED_PER_SOURCE_LIMIT)) {
        socket.close(rec);
        continue;
      }
      if (self->unchecked >= UNCHECKED_CONNECTION_LIMIT) self->unchecked_order.front()->evict();
      self->serving.spawn(serve(self, std::move(socket), from));
    }
  }

  static asio::awaitable<void> refuse(Tls& tls) {
    http::response<http::string_body> response{http::status::unauthorized, 11};
    response.set(http::field::content_type, "text/plain");
    response.set(http::field::connection, "close");
    response.body() = std::string(TRANSFER_EXPIRED) + "\n";
    response.prepare_payload();
    auto [ec, n] = co_await http::async_write(tls, response, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_await tls.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }

  // One accepted TCP connection: TLS, the upgrade request and its check, then the transfer.
  static asio::awaitable<void> serve(std::shared_ptr<State> self, tcp::socket socket, asio::ip::address from) {
    Socket ws(beast::tcp_stream(std::move(socket)), *self->tls);
    UncheckedSlot slot(*self, from, ws);
    self->connections.insert(&ws);
    try {
      co_await self->serve_on(ws, slot);
    } catch (const std::exception& e) {
      std::cerr << "LAN transfer connection failed: " << e.what() << std::endl;
    }
    self->connections.erase(&ws);
  }

  asio::awaitable<void> serve_on(Socket& ws, UncheckedSlot& slot) {
    Tls& tls = ws.next_layer();
    // One deadline from accept to the checked ticket, however the client spreads its bytes, and a
    // shorter one within it for the TLS handshake.
    auto check_by = std::chrono::steady_clock::now() + settings.ticket_check_timeout;
    beast::get_lowest_layer(ws).expires_after(std::min(settings.tls_handshake_timeout, settings.ticket_check_timeout));
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    beast::get_lowest_layer(ws).expires_at(check_by);
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(16384);
    auto [rec, n] = co_await http::async_read(tls, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    http::request<http::empty_body> request = parser.release();
    if (!authorize(request)) {
      co_await refuse(tls);
      co_return;
    }
    slot.release();
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeouts;
    timeouts.handshake_timeout = settings.handshake_timeout;
    timeouts.idle_timeout = settings.keepalive * 2;  // a ping after `keepalive` of silence, then as long again
    timeouts.keep_alive_pings = true;
    ws.set_option(timeouts);
    ws.read_message_max(CLIENT_MESSAGE_LIMIT);
    ws.auto_fragment(false);
    auto [aec] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    co_await handle(ws, ticket_of(request));
  }

  // Reads what the client sends (pongs are handled inside; messages are dropped) until the connection
  // ends; a message over the limit ends it.
  static asio::awaitable<void> drain(Socket& ws) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      buffer.consume(buffer.size());
    }
  }

  // The next frame of the file, read on a worker after the identity check; none when the file changed,
  // shrank, was closed or failed to read.
  asio::awaitable<std::optional<std::string>> next_frame(const Ticket& t, std::int64_t offset) {
    auto job = [file = t.file, print = t.print, size = t.size, offset]() -> std::optional<std::string> {
      try {
        auto status = file->status();
        if (!status || fingerprint(*status) != print) return std::nullopt;
        std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(LAN_FRAME_SIZE, size - offset));
        std::string bytes(want, '\0');
        auto n = file->read_at(bytes.data(), want, offset);
        if (!n || *n == 0) return std::nullopt;
        bytes.resize(*n);
        return bytes;
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
    co_return co_await worker_work(workers, std::move(job));
  }

  static asio::awaitable<void> close_with(Socket& ws, websocket::close_code code, std::string_view reason) {
    if (!ws.is_open()) co_return;
    websocket::close_reason why(code, reason);
    co_await ws.async_close(why, asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> transfer(Socket& ws, Ticket t) {
    std::int64_t offset = 0;
    ws.binary(true);
    while (offset < t.size) {
      auto frame = co_await next_frame(t, offset);
      if (!frame) {
        co_await close_with(ws, websocket::close_code::internal_error, TRANSFER_FAILED);
        co_return;
      }
      auto [ec, n] = co_await ws.async_write(asio::buffer(*frame), asio::as_tuple(asio::use_awaitable));
      if (ec) {  // lost connection: tell the client if it can still hear
        co_await close_with(ws, websocket::close_code::internal_error, TRANSFER_FAILED);
        co_return;
      }
      offset += static_cast<std::int64_t>(frame->size());
    }
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(std::string_view(R"({"complete": true})")),
                                           asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_await close_with(ws, websocket::close_code::internal_error, TRANSFER_FAILED);
      co_return;
    }
    co_await close_with(ws, websocket::close_code::normal, TRANSFER_COMPLETE);
  }

  asio::awaitable<void> handle(Socket& ws, std::string ticket) {
    using namespace asio::experimental::awaitable_operators;
    std::optional<Ticket> t = take(ticket);
    bool live = t && now() < t->expiry;
    close_if_idle();
    if (!live) {
      // The closing handshake reads the client's close frame itself.
      co_await close_with(ws, websocket::close_code::policy_error, TRANSFER_EXPIRED);
      co_return;
    }
    // The reader ends when the connection does (the closing handshake completes it); the transfer ends
    // on its own. Both are awaited.
    co_await (drain(ws) && transfer(ws, std::move(*t)));
  }
};

LanTransfer::LanTransfer(asio::any_io_executor loop, asio::any_io_executor workers, Commands& commands)
    : LanTransfer(std::move(loop), std::move(workers), commands, LanSettings{}) {}

LanTransfer::LanTransfer(asio::any_io_executor loop, asio::any_io_executor workers, Commands& commands,
                         LanSettings settings)
    : state_(std::make_shared<State>(std::move(loop), std::move(workers), commands, std::move(settings))) {}

LanTransfer::~LanTransfer() {
  boost::system::error_code ignored;
  for (auto& [address, acceptor] : state_->listeners) acceptor->close(ignored);
}

namespace {

// What a start prepares on a worker: the certificate's pin and the TLS context over its files.
struct Prepared {
  std::string pin;
  std::shared_ptr<asio::ssl::context> tls;
};

Prepared prepare_server(const HostPaths& paths) {
  CertificateFiles files = lan_certificate(paths);
  Prepared prepared;
  prepared.pin = certificate_pin(files.certificate);
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::single_dh_use);
  tls->use_certificate_chain_file(files.certificate.string());
  tls->use_private_key_file(files.key.string(), asio::ssl::context::pem);
  prepared.tls = std::move(tls);
  return prepared;
}

std::vector<std::string> list_addresses(Commands& commands) {
  std::string program = interface_listing_program();
  CommandResult r;
  try {
    r = commands.run(program, {}, std::chrono::seconds(15));
  } catch (const Failure& e) {
    // Cannot run: the download start fails with the system's text.
    throw Failure(FailureKind::io, e.what());
  }
  if (r.status != 0) {
    // A listing that failed names no address; the download still goes through the phone link.
    std::cerr << "LAN transfer: " << program << " exited with status " << r.status << std::endl;
    return {};
  }
  return private_addresses(r.out);
}

}  // namespace

asio::awaitable<void> LanTransfer::start(HostPaths paths) {
  auto state = state_;
  if (state->is_running) co_return;
  co_await state->start_lock.lock();
  AsyncMutex::Held held(state->start_lock);
  if (state->is_running) co_return;
  Prepared prepared = co_await worker_work(state->workers, [paths = std::move(paths)] { return prepare_server(paths); });
  state->pin = std::move(prepared.pin);
  state->tls = std::move(prepared.tls);
  state->is_running = true;
}

std::vector<std::string> LanTransfer::addresses_now() { return list_addresses(state_->commands); }

asio::awaitable<std::optional<bj::object>> LanTransfer::offer(std::string owner, std::shared_ptr<SharedFile> file,
                                                              struct stat status) {
  auto state = state_;
  if (!state->is_running) co_return std::nullopt;
  auto addresses = co_await worker_work(state->workers, [state] { return list_addresses(state->commands); });
  if (addresses.empty() || !state->is_running) co_return std::nullopt;
  std::string ticket = random_token();
  // Recorded before listening, so that a new listener never runs without a live ticket.
  state->tickets[ticket] = Ticket{std::move(owner), std::move(file), fingerprint(status),
                                  static_cast<std::int64_t>(status.st_size), state->now() + state->settings.ticket_lifetime};
  auto [served, port] = state->listen_on(addresses);
  if (served.empty()) {
    state->tickets.erase(ticket);
    state->close_if_idle();
    co_return std::nullopt;
  }
  bj::array list;
  for (auto& a : served) list.emplace_back(a);
  co_return bj::object{{"addresses", std::move(list)},
                       {"port", port},
                       {"certificateSha256", state->pin},
                       {"ticket", ticket}};
}

void LanTransfer::revoke(const std::string& owner) {
  double now = state_->now();
  std::erase_if(state_->tickets, [&](const auto& kv) { return kv.second.owner == owner || now >= kv.second.expiry; });
  state_->close_if_idle();
}

asio::awaitable<void> LanTransfer::close() {
  auto state = state_;
  state->tickets.clear();
  if (!state->is_running) co_return;
  boost::system::error_code ignored;
  state->close_if_idle();
  for (Socket* ws : state->connections) beast::get_lowest_layer(*ws).socket().close(ignored);
  // Closed acceptors and sockets end every task soon; each is awaited.
  co_await state->accepting.join();
  co_await state->serving.join();
  co_await state->watching.join();
  state->is_running = false;
  state->port = 0;
}

bool LanTransfer::running() const { return state_->is_running; }
int LanTransfer::port() const { return state_->port; }
std::string LanTransfer::pin() const { return state_->pin; }
std::size_t LanTransfer::ticket_count() const { return state_->tickets.size(); }

}  // namespace velmora
