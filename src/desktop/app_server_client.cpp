#include "desktop/app_server_client.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>

#include "async/queue.hpp"
#include "async/task_group.hpp"
#include "common/json.hpp"
#include "platform/descriptors.hpp"

namespace velmora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace bj = boost::json;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Beast writes a whole message in one frame when its write buffer holds it; 128 KiB keeps large
// messages to few system calls.
constexpr std::size_t WRITE_BUFFER_BYTES = 128 * 1024;

// Cancellation passes as itself; everything else becomes a Failure of `kind`, or "protocol" for
// WebSocket and HTTP errors (a close by the server, too large a message, a broken handshake).
[[noreturn]] void fail(const error_code& ec, FailureKind kind, const std::string& what) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  static const auto& websocket_errors = error_code(websocket::error::closed).category();
  static const auto& http_errors = error_code(beast::http::error::end_of_stream).category();
  if (ec.category() == websocket_errors || ec.category() == http_errors) kind = FailureKind::protocol;
  int code = ec.category() == boost::system::system_category() ? ec.value() : 0;
  throw Failure(kind, what + ": " + ec.message(), code);
}

}  // namespace

// The connection's reader task owns the WebSocket read and hands each message (then the read's final
// error) to receivers through a small inbox. A receiver that is cancelled (a bound, a session that
// ends) abandons only its wait on the inbox: Beast fails a stream whose read was cancelled, and the
// clean-up requests and the closing handshake that follow a cancellation must still go out.
// (Not Boost 1.81's experimental channel: after a cancelled receive its buffered channel blocks the
// next send, and close() then strands that send, which keeps the executor busy for ever.)
struct AppServerClient::Impl {
  // Messages read ahead of the receivers: the reader stops reading while this many wait.
  static constexpr std::size_t READ_AHEAD = 2;

  explicit Impl(const Executor& executor)
      : ws(executor), inbox(executor, READ_AHEAD), reader(executor) {}
  websocket::stream<asio::local::stream_protocol::socket> ws;
  // Closed when the read ends (its error then follows the messages) or the client is gone.
  Queue<std::string> inbox;
  std::optional<error_code> read_error;  // the reader's final error, due after the inbox's messages
  bool reader_started = false;
  // The reader task. It holds this state; close() ends and joins it, the client's end lets it end.
  TaskGroup reader;
};

namespace {

asio::awaitable<void> read_messages(std::shared_ptr<AppServerClient::Impl> impl) {
  while (!impl->inbox.closed()) {
    std::string text;
    auto buffer = asio::dynamic_buffer(text);
    auto [ec, n] = co_await impl->ws.async_read(buffer, use_tuple);
    if (ec) {
      impl->read_error = ec;
      impl->inbox.close();
      co_return;
    }
    if (!co_await impl->inbox.push(std::move(text))) co_return;  // the client is gone
  }
}

}  // namespace

AppServerClient::AppServerClient(Executor executor) : AppServerClient(std::move(executor), AppServerOptions{}) {}

AppServerClient::AppServerClient(Executor executor, AppServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor))), options_(std::move(options)) {
  auto& ws = impl_->ws;
  ws.read_message_max(options_.read_message_max);
  ws.auto_fragment(false);
  ws.write_buffer_bytes(WRITE_BUFFER_BYTES);
}

AppServerClient::~AppServerClient() {
  if (!impl_) return;
  abort();  // a pending read fails, which ends the reader
  impl_->inbox.close();  // a reader waiting for room ends too
}

void AppServerClient::abort() noexcept {
  error_code ignored;
  // Shut down first: the server sees the end even if some other process holds a copy of the socket.
  beast::get_lowest_layer(impl_->ws).shutdown(asio::socket_base::shutdown_both, ignored);
  beast::get_lowest_layer(impl_->ws).close(ignored);
}

bool AppServerClient::is_open() const noexcept { return impl_->ws.is_open(); }

int AppServerClient::close_code() const noexcept { return static_cast<int>(impl_->ws.reason().code); }

asio::awaitable<void> AppServerClient::open(std::filesystem::path socket) {
  if (options_.open_timeout)
    co_await with_timeout(connect_and_handshake(std::move(socket)), *options_.open_timeout,
                          "Desktop app server did not complete the opening handshake in time");
  else
    co_await connect_and_handshake(std::move(socket));
}

asio::awaitable<void> AppServerClient::connect_and_handshake(std::filesystem::path socket) {
  asio::local::stream_protocol::endpoint endpoint;
  try {
    endpoint = asio::local::stream_protocol::endpoint(socket.string());
  } catch (const boost::system::system_error& e) {  // a path too long for sun_path
    throw Failure(FailureKind::io, "Cannot connect to " + socket.string() + ": " + e.code().message());
  }
  auto& raw = beast::get_lowest_layer(impl_->ws);
  if (!raw.is_open()) {  // opened close-on-exec here: Asio would open it without
    error_code ec;
    int fd = open_local_stream_socket();
    raw.assign(asio::local::stream_protocol(), fd, ec);
    if (ec) {
      ::close(fd);  // not adopted: still ours to close
      fail(ec, FailureKind::io, "Cannot connect to " + socket.string());
    }
  }
  auto [connect_error] = co_await raw.async_connect(endpoint, use_tuple);
  if (connect_error) fail(connect_error, FailureKind::io, "Cannot connect to " + socket.string());
  auto [handshake_error] = co_await impl_->ws.async_handshake(options_.host, options_.target, use_tuple);
  if (handshake_error) fail(handshake_error, FailureKind::protocol, "WebSocket handshake with " + socket.string() + " failed");
  impl_->ws.text(true);
  if (!impl_->reader_started) {
    impl_->reader_started = true;
    impl_->reader.spawn(read_messages(impl_));
  }
}

asio::awaitable<void> AppServerClient::send_text(std::string_view text) {
  auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(text.data(), text.size()), use_tuple);
  if (ec) fail(ec, FailureKind::io, "Desktop app server connection failed");
}

asio::awaitable<void> AppServerClient::send(const bj::value& message) {
  std::string text = json::write(message);
  co_await send_text(text);
}

asio::awaitable<std::string> AppServerClient::read_message() {
  Impl& impl = *impl_;
  if (!impl.reader_started) fail(asio::error::not_connected, FailureKind::io, "Desktop app server connection failed");
  // A cancellation of this receive leaves the inbox as it is.
  auto text = co_await impl.inbox.pop();
  if (!text) fail(impl.read_error.value_or(asio::error::not_connected), FailureKind::io, "Desktop app server connection failed");
  co_return std::move(*text);
}

asio::awaitable<std::string> AppServerClient::receive_text() {
  if (options_.receive_timeout)
    co_return co_await with_timeout(read_message(), *options_.receive_timeout,
                                    "Desktop app server did not answer in time");
  co_return co_await read_message();
}

asio::awaitable<bj::value> AppServerClient::receive() {
  std::string text = co_await receive_text();
  try {
    co_return json::parse(text);
  } catch (const Failure& e) {
    throw Failure(FailureKind::protocol, std::string("Invalid JSON from the desktop app server: ") + e.what());
  }
}

bool is_response_to(const bj::object& message, std::int64_t id) {
  if (message.contains("method")) return false;
  const bj::value* v = message.if_contains("id");
  if (!v) return false;
  if (v->is_int64()) return v->get_int64() == id;
  if (v->is_uint64()) return id >= 0 && v->get_uint64() == static_cast<std::uint64_t>(id);
  if (v->is_double()) return v->get_double() == static_cast<double>(id);
  return false;
}

asio::awaitable<bj::object> AppServerClient::request(std::string_view method, bj::value params) {
  Observer none;
  co_return co_await request(method, std::move(params), none);
}

asio::awaitable<bj::object> AppServerClient::request(std::string_view method, bj::value params, Observer on_other) {
  const std::int64_t id = take_id();
  bj::object message;
  message["id"] = id;
  message["method"] = method;
  message["params"] = std::move(params);
  co_await send(message);
  for (;;) {
    bj::value incoming = co_await receive();
    bj::object* envelope = incoming.if_object();
    if (!envelope) throw Failure(FailureKind::protocol, "Invalid RPC envelope");
    if (is_response_to(*envelope, id)) co_return std::move(*envelope);
    if (on_other) co_await on_other(*envelope);
  }
}

asio::awaitable<bj::value> AppServerClient::call(std::string_view method, bj::value params) {
  Observer none;
  co_return co_await call(method, std::move(params), none);
}

asio::awaitable<bj::value> AppServerClient::call(std::string_view method, bj::value params, Observer on_other) {
  bj::object response = co_await request(method, std::move(params), std::move(on_other));
  if (const bj::value* error = response.if_contains("error")) {
    std::string text;
    if (const bj::object* e = error->if_object())
      if (const bj::value* m = e->if_contains("message"); m && m->is_string()) text = m->get_string();
    throw Failure(FailureKind::protocol, "Desktop RPC rejected " + std::string(method) + ": " + text);
  }
  if (bj::value* result = response.if_contains("result")) co_return std::move(*result);
  co_return nullptr;
}

asio::awaitable<void> AppServerClient::notify(std::string_view method) { co_await send_notification(method, nullptr); }

asio::awaitable<void> AppServerClient::notify(std::string_view method, bj::value params) {
  co_await send_notification(method, &params);
}

asio::awaitable<void> AppServerClient::send_notification(std::string_view method, const bj::value* params) {
  bj::object message;
  message["method"] = method;
  if (params) message["params"] = *params;
  co_await send(message);
}

asio::awaitable<bj::object> AppServerClient::initialize(std::string_view name, std::string_view version) {
  bj::object params{
      {"clientInfo", {{"name", name}, {"version", version}}},
      {"capabilities", {{"experimentalApi", true}}},
  };
  co_return co_await request("initialize", std::move(params));
}

asio::awaitable<bj::object> AppServerClient::handshake(std::string_view name, std::string_view version) {
  bj::object response = co_await initialize(name, version);
  bj::value* result = response.if_contains("result");
  if (response.contains("error") || !result || !result->is_object()) {
    std::string text;
    if (const bj::value* error = response.if_contains("error"))
      if (const bj::object* e = error->if_object())
        if (const bj::value* m = e->if_contains("message"); m && m->is_string()) text = m->get_string();
    throw Failure(FailureKind::protocol, "Desktop RPC rejected initialize: " + text);
  }
  co_await notify("initialized");
  co_return std::move(result->get_object());
}

asio::awaitable<void> AppServerClient::orderly_close() {
  auto [ec] = co_await impl_->ws.async_close(websocket::close_code::normal, use_tuple);
  if (ec != asio::error::operation_aborted) co_return;
  // The reader's pending read takes the server's closing frame and finishes the handshake; Beast then
  // reports the close itself as aborted. Only a cancellation of ours is one.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(ec);
}

asio::awaitable<void> AppServerClient::close() {
  if (impl_->ws.is_open()) {
    try {
      co_await with_timeout(orderly_close(), options_.close_timeout, "close");
    } catch (const Failure&) {
      // Past the bound the socket is closed below all the same.
    }
  }
  abort();
  // The closed socket fails the reader's read; one waiting for room is woken to end.
  impl_->inbox.close();
  co_await impl_->reader.join();
}

}  // namespace velmora
