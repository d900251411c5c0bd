#pragma once
// JSON-RPC client of the desktop app server: a WebSocket over a Unix-domain socket, driven by C++20
// coroutines on the caller's executor.
//
// Envelope (no version member): requests `id`, `method`, `params`; notifications without `id`;
// responses `id` with `result` or `error`. Request ids count 1, 2, 3, ... per connection.
//
// Failures are Failure objects of three kinds: "io" (connecting, a broken connection), "timeout" (a
// bound of the options or of with_timeout), "protocol" (a rejected or malformed WebSocket handshake, a
// close by the server, too large a message, a message that is not JSON or not an object, a rejected
// call). Cancellation of the awaiting coroutine is not a Failure: it passes as the usual
// boost::system::system_error with operation_aborted.
//
// One client is one connection. It is not thread-safe; it belongs to one executor. A task of the
// client's own reads the connection ahead (at most one message waits unreceived), so a cancelled
// receive leaves the connection usable: requests and the closing handshake still go out after it.
// At most one receive and one send may be outstanding at a time, so request() is not for a client
// that also has a receiver of its own running.
//
// g++ 12 miscompiles some temporaries inside a co_await full-expression (default arguments of class
// type, lambdas with owning captures converted to std::function, braced initializer lists): hence
// overloads instead of default arguments here, and callers build such arguments as locals first.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/errors.hpp"
#include "common/timeout_failure.hpp"

namespace velmora {

// Largest incoming message the host accepts from the desktop app server (32 MiB).
inline constexpr std::size_t APP_SERVER_MESSAGE_LIMIT = 33554432;

// Request targets: the default "ws://localhost/", and "ws://localhost/rpc" of the desktop connector.
inline constexpr std::string_view APP_SERVER_TARGET = "/";
inline constexpr std::string_view APP_SERVER_RPC_TARGET = "/rpc";

struct AppServerOptions {
  std::string host = "localhost";                       // Host header of the opening handshake
  std::string target = std::string(APP_SERVER_TARGET);  // request path
  std::size_t read_message_max = APP_SERVER_MESSAGE_LIMIT;
  // Bound of open(): connecting plus the opening handshake. None waits as long as it takes.
  std::optional<std::chrono::steady_clock::duration> open_timeout = std::chrono::seconds(3);
  // Bound of each single wait for the next incoming message. None waits as long as it takes.
  std::optional<std::chrono::steady_clock::duration> receive_timeout;
  // Bound of the closing handshake in close(); past it the socket is simply closed.
  std::chrono::steady_clock::duration close_timeout = std::chrono::seconds(1);
};

class AppServerClient {
 public:
  using Executor = boost::asio::any_io_executor;
  // Sees every message that request() skips while it waits for its response (notifications, server
  // requests, responses to other ids). May send through the client and may throw to end the request.
  using Observer = std::function<boost::asio::awaitable<void>(const boost::json::object&)>;

  struct Impl;

  explicit AppServerClient(Executor executor);
  AppServerClient(Executor executor, AppServerOptions options);
  // Closes the socket without a closing handshake when it is still open.
  ~AppServerClient();
  AppServerClient(const AppServerClient&) = delete;
  AppServerClient& operator=(const AppServerClient&) = delete;

  // Connects to the Unix socket (symbolic links followed) and runs the opening handshake.
  // Connecting fails with "io", the handshake with "protocol", the bound with "timeout".
  boost::asio::awaitable<void> open(std::filesystem::path socket);

  // Sends a request with the next id and reads until its response arrives: an object without `method`
  // whose `id` equals the request's. Everything else is skipped unanswered (after `on_other` saw it).
  // Returns the whole response envelope; `error` or `result` are the caller's to judge.
  // A message that is not JSON fails with "protocol"; one that is not an object with
  // "protocol"/"Invalid RPC envelope".
  boost::asio::awaitable<boost::json::object> request(std::string_view method, boost::json::value params);
  boost::asio::awaitable<boost::json::object> request(std::string_view method, boost::json::value params,
                                                      Observer on_other);

  // request() whose response must carry no `error`: returns `result` (null when absent), else fails
  // with "protocol"/"Desktop RPC rejected <method>: <error message>".
  boost::asio::awaitable<boost::json::value> call(std::string_view method, boost::json::value params);
  boost::asio::awaitable<boost::json::value> call(std::string_view method, boost::json::value params,
                                                  Observer on_other);

  // Sends a notification: `method` and, when given, `params`.
  boost::asio::awaitable<void> notify(std::string_view method);
  boost::asio::awaitable<void> notify(std::string_view method, boost::json::value params);

  // The "initialize" request with `clientInfo` {name, version} and `capabilities` {experimentalApi:
  // true}. Returns the response envelope unjudged, and sends nothing more.
  boost::asio::awaitable<boost::json::object> initialize(std::string_view name, std::string_view version);

  // initialize() whose result must be an object (else "protocol"/"Desktop RPC rejected initialize:
  // ..."), then the notification "initialized". Returns the initialize result.
  boost::asio::awaitable<boost::json::object> handshake(std::string_view name, std::string_view version);

  // One text message; send() writes the value as compact JSON.
  boost::asio::awaitable<void> send(const boost::json::value& message);
  boost::asio::awaitable<void> send_text(std::string_view text);

  // The next incoming message: as text, or parsed (any JSON value; invalid JSON fails "protocol").
  boost::asio::awaitable<std::string> receive_text();
  boost::asio::awaitable<boost::json::value> receive();

  // Orderly close (closing handshake bounded by close_timeout), then the socket is closed. Never fails;
  // a cancellation still passes.
  boost::asio::awaitable<void> close();
  // Closes the socket at once; pending operations end with an error.
  void abort() noexcept;

  bool is_open() const noexcept;
  // The code of the close frame the server sent (1000 for a normal close), 0 when none arrived.
  int close_code() const noexcept;
  // The id the next request() will carry; take_id() reserves it for a request sent by hand.
  std::int64_t next_id() const noexcept { return next_id_; }
  std::int64_t take_id() noexcept { return next_id_++; }

 private:
  boost::asio::awaitable<void> connect_and_handshake(std::filesystem::path socket);
  boost::asio::awaitable<std::string> read_message();
  boost::asio::awaitable<void> orderly_close();
  boost::asio::awaitable<void> send_notification(std::string_view method, const boost::json::value* params);

  std::shared_ptr<Impl> impl_;  // shared with the reader task, which may outlive the client briefly
  AppServerOptions options_;
  std::int64_t next_id_ = 1;
};

// Whether `message` is the response to request `id`: an object without `method` whose `id` equals
// `id` as a JSON number. A server request never counts, whatever its id.
bool is_response_to(const boost::json::object& message, std::int64_t id);

}  // namespace velmora
