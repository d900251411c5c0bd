#include "support/relay/scripted_relay.hpp"
#include "support/relay/test_certificate.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <stdexcept>

#include "common/json.hpp"

namespace velmora::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

namespace {

// Hands errors back as the first tuple element instead of throwing. bounded() relies on this: a
// cancelled operation returns normally, so the timer is stopped and the time-out gets its own
// message.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

}  // namespace

// The stream is null while no connection is current. It is shared so that a suspended read keeps
// it alive when drop() or a new accept() replaces the pointer.
struct ScriptedRelay::State {
  State(asio::any_io_executor ex) : executor(ex), tls(asio::ssl::context::tls_server), acceptor(ex) {}
  asio::any_io_executor executor;
  asio::ssl::context tls;
  tcp::acceptor acceptor;
  std::shared_ptr<Stream> ws;
  beast::flat_buffer buffer;
};

// Listening starts here, so a host may connect before the test calls accept(); the kernel queues
// the connection.
ScriptedRelay::ScriptedRelay(asio::any_io_executor executor) : state_(std::make_unique<State>(executor)) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vl-relay-XXXXXX").string();
  // mkdtemp fills in the six X characters in place, so the string holds the real folder name
  // afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  cert_file_ = folder_ / "cert.pem";
  test_support::make_certificate(cert_file_.string(), (folder_ / "key.pem").string(), 7);
  state_->tls.use_certificate_chain_file(cert_file_.string());
  state_->tls.use_private_key_file((folder_ / "key.pem").string(), asio::ssl::context::pem);
  // Port 0 lets the kernel pick a free port, which port() reads back from the bound socket.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
}

// The error code overload keeps a failed removal from throwing out of the destructor.
ScriptedRelay::~ScriptedRelay() {
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

unsigned short ScriptedRelay::port() const { return state_->acceptor.local_endpoint().port(); }

namespace {

// Runs `op` with a bound: when the time is up the stream's socket is cancelled.
template <typename R>
asio::awaitable<R> bounded(asio::any_io_executor ex, std::shared_ptr<Stream> ws, std::chrono::steady_clock::duration limit,
                           asio::awaitable<R> op) {
  // The flag and the stream are shared with the handler because it can still be queued after this
  // coroutine has finished.
  auto timer = std::make_shared<asio::steady_timer>(ex, limit);
  auto expired = std::make_shared<bool>(false);
  timer->async_wait([ws, expired](boost::system::error_code ec) {
    // An error means the timer was cancelled because the operation ended first.
    if (ec) return;
    *expired = true;
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws).socket().cancel(ignored);
  });
  R result = co_await std::move(op);
  timer->cancel();
  // The flag is checked before the result is used, so a time-out is not mistaken for a connection
  // error. It also wins when the operation completes just as the time runs out.
  if (*expired) throw std::runtime_error("scripted relay: timed out");
  co_return result;
}

}  // namespace

asio::awaitable<void> ScriptedRelay::accept() {
  auto& s = *state_;
  asio::steady_timer timer(s.executor, limit);
  timer.async_wait([&s](boost::system::error_code ec) {
    if (!ec) s.acceptor.cancel();
  });
  auto [aec, socket] = co_await s.acceptor.async_accept(tuple_awaitable);
  timer.cancel();
  if (aec) throw std::runtime_error("scripted relay: no connection: " + aec.message());
  // The stream is published only once upgraded: a send() meanwhile would write a frame on it while the
  // TLS handshake or the 101 response is being written.
  s.ws.reset();
  s.buffer.clear();
  auto ws = std::make_shared<Stream>(std::move(socket), s.tls);
  auto [hec] = co_await bounded(s.executor, ws, limit, ws->next_layer().async_handshake(asio::ssl::stream_base::server, tuple_awaitable));
  if (hec) throw std::runtime_error("scripted relay: TLS handshake failed: " + hec.message());
  beast::flat_buffer buffer;
  beast::http::request<beast::http::string_body> request;
  auto [rec, n] = co_await bounded(s.executor, ws, limit, beast::http::async_read(ws->next_layer(), buffer, request, tuple_awaitable));
  if (rec) throw std::runtime_error("scripted relay: no upgrade request: " + rec.message());
  target = std::string(request.target());
  authorization = std::string(request[beast::http::field::authorization]);
  host = std::string(request[beast::http::field::host]);
  ws->read_message_max(64 * 1024 * 1024);
  auto [wec] = co_await ws->async_accept(request, tuple_awaitable);
  if (wec) throw std::runtime_error("scripted relay: upgrade failed: " + wec.message());
  s.ws = ws;
}

// Uses a local stream, so the current connection stays as it was. A handshake that neither
// succeeds nor fails within the limit throws, and a failed TCP accept gives false.
asio::awaitable<bool> ScriptedRelay::accept_failing_handshake() {
  auto& s = *state_;
  auto [aec, socket] = co_await s.acceptor.async_accept(tuple_awaitable);
  if (aec) co_return false;
  auto ws = std::make_shared<Stream>(std::move(socket), s.tls);
  auto [hec] = co_await bounded(s.executor, ws, limit, ws->next_layer().async_handshake(asio::ssl::stream_base::server, tuple_awaitable));
  co_return static_cast<bool>(hec);
}

asio::awaitable<std::string> ScriptedRelay::receive() {
  auto& s = *state_;
  auto ws = s.ws;
  if (!ws) throw std::runtime_error("scripted relay: no connection");
  auto [ec, n] = co_await bounded(s.executor, ws, limit, ws->async_read(s.buffer, tuple_awaitable));
  if (ec) throw std::runtime_error("scripted relay: connection ended: " + ec.message());
  if (!ws->got_text()) throw std::runtime_error("scripted relay: binary message");
  std::string text = beast::buffers_to_string(s.buffer.data());
  // Emptied after copying, because the next read appends to whatever the buffer holds.
  s.buffer.consume(s.buffer.size());
  co_return text;
}

asio::awaitable<boost::json::object> ScriptedRelay::receive_json() {
  std::string text = co_await receive();
  auto value = json::parse(text);
  if (!value.is_object()) throw std::runtime_error("scripted relay: not an object: " + text);
  co_return value.get_object();
}

// With no current connection the answer is true at once. A message that arrives instead gives
// false and is discarded, so a later receive() won't see it.
asio::awaitable<bool> ScriptedRelay::ended() {
  auto& s = *state_;
  auto ws = s.ws;
  if (!ws) co_return true;
  auto [ec, n] = co_await bounded(s.executor, ws, limit, ws->async_read(s.buffer, tuple_awaitable));
  s.buffer.consume(s.buffer.size());
  co_return static_cast<bool>(ec);
}

// The limit applies to each read, so a host that keeps sending messages can extend the total wait.
asio::awaitable<int> ScriptedRelay::close_code() {
  auto& s = *state_;
  auto ws = s.ws;
  if (!ws) co_return -1;
  for (;;) {
    auto [ec, n] = co_await bounded(s.executor, ws, limit, ws->async_read(s.buffer, tuple_awaitable));
    s.buffer.consume(s.buffer.size());
    if (ec == websocket::error::closed) co_return ws->reason().code;
    if (ec) co_return -1;
  }
}

asio::awaitable<void> ScriptedRelay::send(std::string text) {
  auto ws = state_->ws;
  if (!ws) throw std::runtime_error("scripted relay: no connection");
  ws->text(true);
  // The text is a by-value parameter held in the coroutine frame, so the buffer stays valid until
  // the write ends. Unlike the reads, a failed write throws Asio's own error.
  co_await ws->async_write(asio::buffer(text), asio::use_awaitable);
}

asio::awaitable<void> ScriptedRelay::send_json(const boost::json::object& message) {
  std::string text = json::write(message);
  co_await send(std::move(text));
}

asio::awaitable<void> ScriptedRelay::close() {
  auto ws = state_->ws;
  if (!ws) co_return;
  // The error is dropped, so closing a connection the host has already cut does not throw.
  co_await ws->async_close(websocket::close_code::normal, tuple_awaitable);
  // Reads until the host's close frame answers ours.
  for (;;) {
    auto [ec, n] = co_await ws->async_read(state_->buffer, tuple_awaitable);
    state_->buffer.consume(state_->buffer.size());
    if (ec) break;
  }
  state_->ws.reset();
}

// Closes the socket with no WebSocket close frame and no TLS shutdown, so the host sees an abrupt
// cut.
void ScriptedRelay::drop() {
  if (!state_->ws) return;
  boost::system::error_code ignored;
  beast::get_lowest_layer(*state_->ws).socket().close(ignored);
  state_->ws.reset();
}

}  // namespace velmora::test_support
