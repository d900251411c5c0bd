#pragma once
// The control socket: one request line, one JSON reply line, then the connection closes.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

inline constexpr std::size_t CONTROL_MAX_LINE = 100;         // request line, line feed included
inline constexpr std::size_t CONTROL_LINE_BUFFER = 128;      // server's line buffer
inline constexpr double CONTROL_REQUEST_WAIT = 3.0;          // seconds the server waits for the line
inline constexpr double CONTROL_CLIENT_TIMEOUT = 5.0;        // client connect and each receive
inline constexpr std::size_t CONTROL_RECEIVE_PIECE = 4096;
// How long the server waits after a failed accept (no descriptor left, no memory) before the next.
inline constexpr std::chrono::milliseconds ACCEPT_FAILURE_PAUSE{200};
inline constexpr std::size_t CONTROL_MAX_REPLY = 1024 * 1024;  // a status record with every outstanding offer and its QR image
// Waiting for a lock, for an old service's socket to go, or for a background service to answer.
inline constexpr int WAIT_ATTEMPTS = 100;
inline constexpr std::chrono::milliseconds ATTEMPT_GAP{200};

// Sends one command word and returns the parsed reply object. Failures:
//  - Failure(FailureKind::io, ..., ENOENT) when control.sock does not exist and ECONNREFUSED when nothing serves it:
//    the two ways callers recognise that no service runs (see no_service());
//  - "Host control disconnected", "Invalid control response", time-outs and other I/O failures.
boost::json::object control(const std::filesystem::path& socket_path, const std::string& command);
// The same with another bound on the connect and each receive: for the requests that wait for the
// relay (pairing and device actions, up to their 15 s bound).
boost::json::object control(const std::filesystem::path& socket_path, const std::string& command,
                            std::chrono::milliseconds timeout);
// The client's bound for those requests: the action's bound and a margin for the reply.
inline constexpr std::chrono::milliseconds CONTROL_ACTION_TIMEOUT{20000};

// True for the control client's failures that mean no service runs (not found, refused).
bool no_service(const std::exception& e);

// The `hostVersion` a running service reports; `running` tells whether any service answered.
// Control failures other than "no service" propagate.
std::optional<std::string> running_version(const std::filesystem::path& socket_path, bool& running);

// Checks up to 100 times, 0.2 s apart, whether the control socket is gone; fails with `message` after.
void wait_socket_gone(const std::filesystem::path& socket_path, const char* message);

// The answer to one decoded, trimmed request line; it may wait (a pairing action waits for the relay,
// bounded by the action itself).
using ControlHandler = std::function<boost::asio::awaitable<boost::json::object>(std::string command)>;

// Serves control.sock on the current executor until close() is called. Each connection reads one line
// within the limits above and answers it with the handler's object (ASCII JSON with a line feed).
class ControlServer {
 public:
  // Binds and listens; sets the socket file's mode to 0600. Throws Failure(FailureKind::io).
  ControlServer(boost::asio::any_io_executor ex, const std::filesystem::path& path, ControlHandler handler,
                std::size_t line_buffer = CONTROL_LINE_BUFFER);
  ~ControlServer();

  // Accepts until closed; each connection is a task owned by the server.
  boost::asio::awaitable<void> serve();
  // Stops accepting and waits until every open connection has ended (each is bounded in time).
  boost::asio::awaitable<void> close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora
