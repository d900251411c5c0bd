#include "relay/relay_connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <cctype>

#include "async/aborted.hpp"
#include "async/event.hpp"
#include "common/errors.hpp"
#include "platform/descriptors.hpp"
#include "platform/tcp_flight.hpp"

namespace velmora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(use_awaitable);
// An empty slot: the operation ignores the coroutine's cancellation.
auto uncancellable() { return asio::bind_cancellation_slot(asio::cancellation_slot(), tuple_awaitable); }
constexpr std::size_t WRITE_BUFFER = 128 * 1024;
// TCP keepalive: first probe after 30 s of silence, then every 10 s, 3 unanswered probes end it.
constexpr int KEEPALIVE_IDLE = 30;
constexpr int KEEPALIVE_INTERVAL = 10;
constexpr int KEEPALIVE_COUNT = 3;
constexpr int NOTSENT_LOWAT = 32 * 1024;  // bytes the kernel holds unsent before the socket blocks writes

Failure connection_failure(FailureKind kind, const boost::system::error_code& ec) {
  return Failure(kind, ec.message(), ec.category() == boost::system::system_category() ? ec.value() : 0);
}

void keep_alive(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  int fd = socket.native_handle();
  int idle = KEEPALIVE_IDLE, interval = KEEPALIVE_INTERVAL, count = KEEPALIVE_COUNT;
#if defined(TCP_KEEPIDLE)
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
#elif defined(TCP_KEEPALIVE)
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &idle, sizeof idle);
#endif
#if defined(TCP_KEEPINTVL)
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
#endif
#if defined(TCP_KEEPCNT)
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
}

// Every phone shares this one connection. Without a bound the kernel takes megabytes of one session's
// bulk transfer into its send buffer, and another session's small message waits behind all of it; with
// little unsent data in the kernel, the writer's turns (WriteTurns) decide the order on the wire.
void keep_unsent_small(tcp::socket& socket) {
#if defined(TCP_NOTSENT_LOWAT)
  int lowat = NOTSENT_LOWAT;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
#endif
}

// Name resolution with a deadline. The resolver's own cancel cannot stop a lookup already under way,
// so past the deadline the lookup is abandoned: its late completion only touches shared state.
awaitable<tcp::resolver::results_type> resolve_until(asio::any_io_executor ex, const std::string& host,
                                                     const std::string& port,
                                                     std::chrono::steady_clock::time_point deadline) {
  struct Lookup {
    Lookup(const asio::any_io_executor& ex, std::chrono::steady_clock::time_point at) : resolver(ex), timer(ex, at) {}
    tcp::resolver resolver;
    asio::steady_timer timer;  // expires at the deadline; cancelled by the lookup's completion
    bool done = false;
    boost::system::error_code ec;
    tcp::resolver::results_type results;
  };
  auto lookup = std::make_shared<Lookup>(ex, deadline);
  lookup->resolver.async_resolve(host, port, [lookup](boost::system::error_code ec, tcp::resolver::results_type r) {
    lookup->done = true;
    lookup->ec = ec;
    lookup->results = std::move(r);
    lookup->timer.cancel();
  });
  co_await lookup->timer.async_wait(tuple_awaitable);
  if (!lookup->done) {
    lookup->resolver.cancel();
    bool cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    if (cancelled) throw_aborted();
    throw Failure(FailureKind::timeout, "Relay connection timed out");
  }
  if (lookup->ec) throw connection_failure(FailureKind::connect, lookup->ec);
  co_return lookup->results;
}

}  // namespace

RelayAddress relay_address(const std::string& origin) {
  auto parsed = boost::urls::parse_uri(origin);
  if (!parsed) throw Refusal("Invalid relay origin");
  auto u = *parsed;
  if ((!u.encoded_path().empty() && u.encoded_path() != "/") || u.has_query() || u.has_fragment() ||
      u.has_userinfo() || u.host_address().empty() || (u.has_port() && u.port().empty()))
    throw Refusal("Invalid relay origin");
  std::string scheme(u.scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https") throw Refusal("TLS relay required");
  RelayAddress a;
  a.authority = std::string(u.encoded_authority());
  a.host = std::string(u.host_address());
  a.host_is_ip = u.host_type() != boost::urls::host_type::name;
  a.port = u.has_port() ? std::string(u.port()) : "443";
  return a;
}

// ---- RelayConnection ----

namespace {
// The context is set up before the stream exists: the stream's SSL object copies the verification
// mode when it is created, so a mode set afterwards would leave the relay's certificate unchecked.
asio::ssl::context client_context() {
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_default_verify_paths();
  tls.set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  return tls;
}
}  // namespace

struct RelayConnection::Parts {
  Parts(const asio::any_io_executor& ex)
      : tls(client_context()), ws(ex, tls), write_timer(ex), close_timer(ex), changed(ex) {}
  // Counts what the relay sent: message data and control frames (pings, pongs) alike.
  void heard_from_relay() {
    ++heard;
    changed.set();
  }
  asio::ssl::context tls;  // before ws: the stream refers to it
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
  beast::flat_buffer buffer;
  asio::steady_timer write_timer;
  asio::steady_timer close_timer;
  Event changed;  // set when something arrives or the connection is cut: wakes a check
  std::uint64_t heard = 0;
};

RelayConnection::RelayConnection(std::unique_ptr<Parts> parts, RelayBounds bounds, std::size_t read_limit)
    : parts_(std::move(parts)), bounds_(bounds), read_limit_(read_limit), pings_(parts_->ws.get_executor()) {}

RelayConnection::~RelayConnection() { cut(); }

awaitable<std::shared_ptr<RelayConnection>> RelayConnection::open(asio::any_io_executor ex, RelayEndpoint endpoint,
                                                                 RelayBounds bounds, std::size_t read_limit) {
  auto deadline = std::chrono::steady_clock::now() + bounds.open;
  auto parts = std::make_unique<Parts>(ex);
  auto& ws = parts->ws;
  auto& stream = beast::get_lowest_layer(ws);

  auto endpoints = co_await resolve_until(ex, endpoint.host, endpoint.port, deadline);
  stream.expires_at(deadline);
  auto [cec, ep] = co_await stream.async_connect(endpoints, tuple_awaitable);
  if (cec == beast::error::timeout) throw Failure(FailureKind::timeout, "Relay connection timed out");
  if (cec == asio::error::operation_aborted) throw_aborted();
  if (cec) throw connection_failure(FailureKind::connect, cec);
  mark_close_on_exec(stream.socket().native_handle());
  keep_alive(stream.socket());
  // Phone traffic is small interactive messages: without this, Nagle's algorithm holds each one back
  // until the relay acknowledges the one before (tens of milliseconds with delayed acknowledgements).
  boost::system::error_code nodelay_ignored;
  stream.socket().set_option(tcp::no_delay(true), nodelay_ignored);
  keep_unsent_small(stream.socket());

  SSL* ssl = ws.next_layer().native_handle();
  if (endpoint.host_is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), endpoint.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, endpoint.host.c_str());
    SSL_set1_host(ssl, endpoint.host.c_str());
  }
  auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
  if (hec == beast::error::timeout) throw Failure(FailureKind::timeout, "Relay connection timed out");
  if (hec == asio::error::operation_aborted) throw_aborted();
  if (hec) throw connection_failure(FailureKind::tls, hec);
  stream.expires_never();

  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) throw Failure(FailureKind::timeout, "Relay connection timed out");
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = left;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  ws.read_message_max(2 * read_limit);  // a backstop; the limit itself is enforced by read()
  ws.auto_fragment(false);
  ws.write_buffer_bytes(WRITE_BUFFER);
  ws.text(true);
  std::string bearer = "Bearer " + endpoint.bearer;
  ws.set_option(websocket::stream_base::decorator(
      [bearer](websocket::request_type& request) { request.set(beast::http::field::authorization, bearer); }));
  websocket::response_type response;
  auto [uec] = co_await ws.async_handshake(response, endpoint.authority, endpoint.target, tuple_awaitable);
  if (uec == beast::error::timeout) throw Failure(FailureKind::timeout, "Relay upgrade timed out");
  if (uec == asio::error::operation_aborted) throw_aborted();
  if (uec) throw connection_failure(FailureKind::upgrade, uec);

  // From here Beast watches the silence: a ping after idle / 2, the end after idle. The handshake
  // bound now applies to our closing handshake.
  limits.handshake_timeout = bounds.close;
  limits.idle_timeout = bounds.idle;
  limits.keep_alive_pings = true;
  ws.set_option(limits);
  Parts* counted = parts.get();  // the stream that keeps the callback lives in the same Parts
  ws.control_callback([counted](websocket::frame_type, beast::string_view) { counted->heard_from_relay(); });
  co_return std::shared_ptr<RelayConnection>(new RelayConnection(std::move(parts), bounds, read_limit));
}

awaitable<std::optional<std::string>> RelayConnection::read() {
  auto& ws = parts_->ws;
  auto& buffer = parts_->buffer;
  for (;;) {
    // The size limit is checked here rather than left to Beast, whose own check answers with a close
    // handshake whose outcome hides the reason.
    auto [ec, n] = co_await ws.async_read_some(buffer, read_limit_ + 1 - buffer.size(), uncancellable());
    if (ec == websocket::error::closed) co_return std::nullopt;  // a clean close, by either side
    if (ec) broken_ = true;
    if (ec && unanswered_) throw Failure(FailureKind::timeout, "Relay did not answer after a network change");
    // A cut by the write bound fails this read too; the reason is the bound, not the peer.
    if (ec && write_timed_out_) throw Failure(FailureKind::timeout, "Relay write timed out");
    if (ec == beast::error::timeout) throw Failure(FailureKind::timeout, "Relay connection timed out");
    if (ec == websocket::error::message_too_big) throw Failure(FailureKind::protocol, "Relay message too large");
    if (ec) throw connection_failure(FailureKind::connection, ec);
    if (buffer.size() > read_limit_) {
      broken_ = true;
      throw Failure(FailureKind::protocol, "Relay message too large");
    }
    parts_->heard_from_relay();
    if (!ws.is_message_done()) continue;
    std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    co_return text;
  }
}

// A bulk message waits, before its turn, while the connection has more on its way than the path holds
// (BulkPacer). The wait has an end: a relay that stopped reading is the write bound's to find.
awaitable<void> RelayConnection::pace() {
  const auto give_up = std::chrono::steady_clock::now() + bounds_.write / 2;
  std::optional<asio::steady_timer> timer;
  while (!broken_ && parts_) {
    auto flight = tcp_flight(beast::get_lowest_layer(parts_->ws).socket().native_handle());
    if (!flight) co_return;
    const auto now = std::chrono::steady_clock::now();
    const auto wait = pacer_.wait(*flight, now);
    if (wait == std::chrono::steady_clock::duration::zero() || now >= give_up) co_return;
    if (!timer) timer.emplace(parts_->ws.get_executor());
    timer->expires_after(wait);
    co_await timer->async_wait(use_awaitable);
  }
}

awaitable<void> RelayConnection::write(std::string_view text, WriteTurns::Lane lane) {
  Compose same = [text] { return text; };
  co_await write(same, lane, text.size());
}

awaitable<void> RelayConnection::write(const Compose& compose, WriteTurns::Lane lane, std::size_t size) {
  if (lane != WriteTurns::CONTROL && size >= BulkPacer::BULK_BYTES) co_await pace();
  co_await write_lock_.lock(lane);
  WriteTurns::Held held(write_lock_);
  if (broken_) throw Failure(FailureKind::connection, "Relay connection closing");
  // Nothing is composed for a write that will not start: from here to the write's start the
  // coroutine does not suspend, so no cancellation can come in between.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) throw_aborted();
  std::string_view text = compose();
  // The bound cuts the connection: a relay that stopped reading must not hold every writer. It is
  // disarmed however this write ends; a bound left armed would cut a healthy connection later.
  auto state = std::make_shared<int>(0);  // 0 writing, 1 ended, 2 timed out
  struct Disarm {
    asio::steady_timer& timer;
    int& state;
    ~Disarm() {
      timer.cancel();
      if (state == 0) state = 1;
    }
  };
  std::weak_ptr<RelayConnection> weak = weak_from_this();
  parts_->write_timer.expires_after(bounds_.write);
  parts_->write_timer.async_wait([weak, state](boost::system::error_code ec) {
    if (ec || *state != 0) return;
    *state = 2;
    if (auto self = weak.lock()) {
      self->write_timed_out_ = true;
      self->cut();
    }
  });
  Disarm disarm{parts_->write_timer, *state};
  auto [ec, n] = co_await parts_->ws.async_write(asio::buffer(text.data(), text.size()), uncancellable());
  if (ec || *state == 2) {
    broken_ = true;
    if (*state == 2) throw Failure(FailureKind::timeout, "Relay write timed out");
    throw connection_failure(FailureKind::connection, ec);
  }
}

awaitable<void> RelayConnection::close() {
  try {
    co_await write_lock_.lock(WriteTurns::CONTROL);
    WriteTurns::Held held(write_lock_);
    if (!broken_ && parts_->ws.is_open()) {
      std::weak_ptr<RelayConnection> weak = weak_from_this();
      parts_->close_timer.expires_after(bounds_.close);
      parts_->close_timer.async_wait([weak](boost::system::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->cut();
      });
      struct Disarm {
        asio::steady_timer& timer;
        ~Disarm() { timer.cancel(); }
      } disarm{parts_->close_timer};
      co_await parts_->ws.async_close(websocket::close_code::going_away, uncancellable());
    }
  } catch (...) {
  }
  broken_ = true;
}

awaitable<bool> RelayConnection::check(std::chrono::steady_clock::duration bound) {
  if (broken_) co_return false;
  auto& parts = *parts_;
  const auto seen = parts.heard;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The ping waits its turn behind a message being written (never cut in half); the wait for an
  // answer is bounded from now all the same, so a relay that stopped reading fails the check.
  pings_.spawn(ping(shared_from_this()));
  while (parts.heard == seen && !broken_) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return false;
    parts.changed.reset();
    co_await parts.changed.wait_for(deadline - now);
  }
  co_return parts.heard != seen;
}

awaitable<void> RelayConnection::ping(std::shared_ptr<RelayConnection> self) {
  co_await self->write_lock_.lock(WriteTurns::CONTROL);
  WriteTurns::Held held(self->write_lock_);
  if (self->broken_) co_return;
  websocket::ping_data payload;  // a local: g++ 12 mishandles braced arguments inside co_await
  auto [ec] = co_await self->parts_->ws.async_ping(payload, uncancellable());
  if (ec) self->broken_ = true;
}

void RelayConnection::cut_unanswered() {
  unanswered_ = true;
  cut();
}

void RelayConnection::cut() {
  broken_ = true;
  if (!parts_) return;
  parts_->changed.set();
  boost::system::error_code ignored;
  auto& socket = beast::get_lowest_layer(parts_->ws).socket();
  if (socket.is_open()) {
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
}

}  // namespace velmora
