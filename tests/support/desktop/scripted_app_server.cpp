/*
 * Plays the app server's side of a Unix socket for client tests. The constructor binds and
 * listens, then accept_loop starts one coroutine per connection according to the Mode; in
 * websocket mode that coroutine runs the test's Script over a ScriptedConnection and afterwards
 * keeps reading until the client leaves. Counters and received texts sit in one State, which the
 * server object and its coroutines share through shared_ptr, so it outlives the server while a
 * coroutine still needs it. State has no lock: the accessors must not run at the same time as the
 * executor's handlers.
 */
#include "support/desktop/scripted_app_server.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstring>
#include <stdexcept>

namespace velmora::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using local = asio::local::stream_protocol;

struct ScriptedAppServer::State {
  explicit State(asio::any_io_executor executor) : acceptor(std::move(executor)) {}
  local::acceptor acceptor;
  std::filesystem::path socket;
  Script script;
  Mode mode = Mode::websocket;
  int connections = 0;
  int clean_closes = 0;
  std::vector<std::string> received;
};

// Lives in the frame of serve_websocket, and the ScriptedConnection given to the script works on
// it. There is a single read buffer, so only one receive may be pending at a time.
struct ScriptedConnection::Impl {
  Impl(local::socket socket, std::shared_ptr<ScriptedAppServer::State> state)
      : ws(std::move(socket)), state(std::move(state)) {}
  websocket::stream<local::socket> ws;
  std::shared_ptr<ScriptedAppServer::State> state;
  beast::flat_buffer buffer;
};

asio::awaitable<bj::value> ScriptedConnection::receive() {
  impl_.buffer.clear();
  auto [ec, n] = co_await impl_.ws.async_read(impl_.buffer, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // Only a closing handshake from the peer gives error::closed; a dropped socket ends the read
    // with another error and is not counted. Either way the exception unwinds the script.
    if (ec == websocket::error::closed) ++impl_.state->clean_closes;
    throw boost::system::system_error(ec);
  }
  std::string text = beast::buffers_to_string(impl_.buffer.cdata());
  // Recorded before parsing, so the test can also see a text that is not valid JSON.
  impl_.state->received.push_back(text);
  co_return bj::parse(text);
}

// A mismatch fails the test without stopping the script: the message is still consumed and
// returned, or an empty object if it was not an object.
asio::awaitable<bj::object> ScriptedConnection::expect(std::string_view method) {
  bj::value message = co_await receive();
  const bj::object* object = message.if_object();
  const bj::value* m = object ? object->if_contains("method") : nullptr;
  if (!m || !m->is_string() || m->get_string() != method)
    ADD_FAILURE() << "expected " << method << ", got " << bj::serialize(message);
  co_return object ? *object : bj::object{};
}

// The text goes out unchecked, so a script can also send malformed JSON. The viewed bytes must
// stay alive until the write completes.
asio::awaitable<void> ScriptedConnection::send_text(std::string_view text) {
  impl_.ws.text(true);
  co_await impl_.ws.async_write(asio::buffer(text.data(), text.size()), asio::use_awaitable);
}

asio::awaitable<void> ScriptedConnection::send(const bj::value& message) {
  // The serialized temporary lives until the end of the full expression, which includes the
  // co_await, so the view stays valid during the write.
  co_await send_text(bj::serialize(message));
}

asio::awaitable<void> ScriptedConnection::reply(const bj::value& id, bj::value result) {
  bj::object message{{"id", id}};
  message["result"] = std::move(result);
  co_await send(message);
}

asio::awaitable<void> ScriptedConnection::reply_error(const bj::value& id, int code, std::string_view text) {
  bj::object error{{"code", code}, {"message", text}};
  bj::object message{{"id", id}};
  message["error"] = std::move(error);
  co_await send(message);
}

asio::awaitable<void> ScriptedConnection::hold() {
  // Leaves only through the exception receive throws when the connection ends; until then incoming
  // messages are still recorded.
  for (;;) co_await receive();
}

asio::awaitable<void> ScriptedConnection::close() {
  co_await impl_.ws.async_close(websocket::close_code::going_away, asio::use_awaitable);
}

namespace {

asio::awaitable<void> serve_websocket(local::socket socket, std::shared_ptr<ScriptedAppServer::State> state) {
  ScriptedConnection::Impl impl(std::move(socket), state);
  // 64u << 20 is 67,108,864 bytes (64 MiB), above Beast's default limit of 16 MiB, so larger
  // client messages can be read.
  impl.ws.read_message_max(64u << 20);
  auto [ec] = co_await impl.ws.async_accept(asio::as_tuple(asio::use_awaitable));
  // A failed handshake never reaches the script, though accept_loop has already counted the
  // connection.
  if (ec) co_return;
  ScriptedConnection connection(impl);
  try {
    co_await state->script(connection);
    // A finished script keeps the connection until the client ends it.
    co_await connection.hold();
  } catch (const boost::system::system_error&) {
    // The client went away.
  }
}

// Accepts the connection but never answers, so the client's handshake stays pending. Reading on
// lets the coroutine notice when the client gives up.
asio::awaitable<void> serve_silent(local::socket socket) {
  char sink[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

asio::awaitable<void> serve_reject(local::socket socket) {
  char sink[4096];
  std::string request;
  // The request head may arrive in pieces, so the blank line is searched for in everything read so
  // far. The socket closes when the coroutine ends after the answer.
  while (request.find("\r\n\r\n") == std::string::npos) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    request.append(sink, n);
  }
  static constexpr std::string_view answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(answer.data(), answer.size()), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> accept_loop(std::shared_ptr<ScriptedAppServer::State> state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // Closing the acceptor in the destructor completes the pending accept with an error, which is
    // how this loop ends.
    if (ec) co_return;
    ++state->connections;
    // Fetched before the socket is moved: the order in which co_spawn's arguments are evaluated is
    // not fixed.
    auto executor = socket.get_executor();
    switch (state->mode) {
      case ScriptedAppServer::Mode::websocket:
        asio::co_spawn(executor, serve_websocket(std::move(socket), state), asio::detached);
        break;
      case ScriptedAppServer::Mode::silent:
        asio::co_spawn(executor, serve_silent(std::move(socket)), asio::detached);
        break;
      case ScriptedAppServer::Mode::reject:
        asio::co_spawn(executor, serve_reject(std::move(socket)), asio::detached);
        break;
    }
  }
}

}  // namespace

ScriptedAppServer::ScriptedAppServer(asio::any_io_executor executor, std::filesystem::path socket, Script script,
                                     Mode mode)
    : state_(std::make_shared<State>(executor)) {
  state_->socket = socket;
  state_->script = std::move(script);
  state_->mode = mode;
  // bind fails if the path already exists, even when it is a leftover socket with no listener.
  std::filesystem::remove(socket);
  local::endpoint endpoint(socket.string());
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.bind(endpoint);
  // Listening starts before the constructor returns, so a client may connect at once; it waits in
  // the backlog until the executor runs accept_loop.
  state_->acceptor.listen();
  asio::co_spawn(executor, accept_loop(state_), asio::detached);
}

// Stops new connections only. Those already running hold their own reference to State and go on
// until their client leaves.
ScriptedAppServer::~ScriptedAppServer() {
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
}

const std::filesystem::path& ScriptedAppServer::socket() const { return state_->socket; }
int ScriptedAppServer::connections() const { return state_->connections; }
int ScriptedAppServer::clean_closes() const { return state_->clean_closes; }
const std::vector<std::string>& ScriptedAppServer::received() const { return state_->received; }

// One listing result: ids {"a", "b"} with cursor "c1" give {"data":["a","b"],"nextCursor":"c1"};
// without a cursor nextCursor is null, not absent.
bj::object page(std::vector<std::string> ids, std::optional<std::string> next_cursor) {
  bj::array data;
  for (auto& id : ids) data.emplace_back(id);
  bj::object result;
  result["data"] = std::move(data);
  result["nextCursor"] = next_cursor ? bj::value(*next_cursor) : bj::value(nullptr);
  return result;
}

ScriptedAppServer::Script desktop_script(DesktopScript script) {
  // A lambda coroutine reaches its captures through the closure object, not its own frame. The
  // closure stored in State stays alive because serve_websocket holds State, and connections can
  // share it since it only reads the script.
  return [script = std::move(script)](ScriptedConnection& connection) -> asio::awaitable<void> {
    bj::object init = co_await connection.expect("initialize");
    // Noise goes out ahead of the reply, so the client must skip unrelated messages while it waits
    // for its id.
    for (const auto& n : script.noise) co_await connection.send(n);
    bj::object result{{"userAgent", script.user_agent}};
    co_await connection.reply(init["id"], std::move(result));
    co_await connection.expect("initialized");
    // Tracks the cursor the next request must carry: null at first, then the previous page's
    // nextCursor. With pages ending in "c1" and null, the requests must carry null and then "c1".
    bj::value cursor = nullptr;
    for (const auto& listing : script.pages) {
      bj::object request = co_await connection.expect("thread/loaded/list");
      const bj::object* params = request["params"].if_object();
      EXPECT_TRUE(params && (*params).contains("cursor") && (*params).at("cursor") == cursor && (*params).contains("limit") &&
                  (*params).at("limit") == 100)
          << bj::serialize(request);
      for (const auto& n : script.noise) co_await connection.send(n);
      co_await connection.reply(request["id"], listing);
      const bj::value* next = listing.if_contains("nextCursor");
      cursor = next ? *next : bj::value(nullptr);
    }
  };
}

// Leaves a socket file that nobody listens on: bind creates the file, and closing the descriptor
// does not remove it.
void make_socket_file(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string text = path.string();
  // The path must leave room for the terminating NUL, which the memcpy below copies too.
  if (text.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::close(fd);
  if (rc != 0) throw std::runtime_error("bind failed: " + text);
}

TempFolder::TempFolder() {
  // mkdtemp replaces the X characters in place, so this must be a writable array. The short name
  // leaves most of the limited socket path length to the test.
  char pattern[] = "/tmp/vdXXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace velmora::testing
