#include "host/control.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include "async/accept.hpp"
#include "async/task_group.hpp"
#include "common/encoding.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "platform/descriptors.hpp"

namespace velmora {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;

// ---- client ----

namespace {

// Gives more than 0 when ready, 0 on timeout and -1 on an error; control() reports the last two
// alike as a timeout. A signal restarts the wait with the full time.
int wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

}  // namespace

boost::json::object control(const std::filesystem::path& socket_path, const std::string& command) {
  return control(socket_path, command, std::chrono::milliseconds(static_cast<int>(CONTROL_CLIENT_TIMEOUT * 1000)));
}

boost::json::object control(const std::filesystem::path& socket_path, const std::string& command,
                            std::chrono::milliseconds timeout) {
  const int timeout_ms = static_cast<int>(timeout.count());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto path = socket_path.string();
  if (path.size() >= sizeof addr.sun_path) throw Failure(FailureKind::io, "Control socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  UniqueFd s(open_local_stream_socket());
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) throw_errno("connect " + path, errno);
    if (wait_for(s.get(), POLLOUT, timeout_ms) <= 0) throw Failure(FailureKind::timeout, "Host control timed out");
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err) throw_errno("connect " + path, err);
  }

  const std::string line = command + "\n";
  for (std::size_t off = 0; off < line.size();) {
    if (wait_for(s.get(), POLLOUT, timeout_ms) <= 0) throw Failure(FailureKind::timeout, "Host control timed out");
    ssize_t n = ::send(s.get(), line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw_errno("send", errno);
    }
    off += static_cast<std::size_t>(n);
  }

  std::string data;
  while (data.empty() || data.back() != '\n') {
    if (wait_for(s.get(), POLLIN, timeout_ms) <= 0) throw Failure(FailureKind::timeout, "Host control timed out");
    char buf[CONTROL_RECEIVE_PIECE];
    ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw_errno("recv", errno);
    }
    if (n == 0) throw Failure(FailureKind::protocol, "Host control disconnected");
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > CONTROL_MAX_REPLY) throw Failure(FailureKind::protocol, "Invalid control response");
  }
  boost::json::value reply;
  try {
    reply = json::parse(data);
  } catch (const Failure&) {
    throw Failure(FailureKind::protocol, "Invalid control response");
  }
  if (!reply.is_object()) throw Failure(FailureKind::protocol, "Invalid control response");
  return std::move(reply.get_object());
}

// ENOENT means there is no socket file, ECONNREFUSED a file with no listener behind it. A timeout
// or a denied permission does not prove that no service runs, so it gives false.
bool no_service(const std::exception& e) {
  auto* f = dynamic_cast<const Failure*>(&e);
  return f && f->kind() == FailureKind::io && (f->code() == ENOENT || f->code() == ECONNREFUSED);
}

// nullopt has two meanings, told apart by `running`: true when a service answered without a string
// hostVersion, false when there is none. Other failures, such as a timeout, are thrown on.
std::optional<std::string> running_version(const std::filesystem::path& socket_path, bool& running) {
  running = false;
  try {
    auto reply = control(socket_path, "status");
    running = true;
    if (auto* v = reply.if_contains("hostVersion"); v && v->is_string()) return std::string(v->get_string());
    return std::nullopt;
  } catch (const std::exception& e) {
    if (!no_service(e)) throw;
    return std::nullopt;
  }
}

void wait_socket_gone(const std::filesystem::path& socket_path, const char* message) {
  for (int i = 0; i < WAIT_ATTEMPTS; ++i) {
    std::error_code ec;
    // symlink_status() does not follow links, so the name itself has to be gone, not just its
    // target.
    if (!std::filesystem::exists(std::filesystem::symlink_status(socket_path, ec))) return;
    std::this_thread::sleep_for(ATTEMPT_GAP);
  }
  throw Failure(FailureKind::timeout, message);
}

// ---- server ----

struct ControlServer::Impl {
  Impl(asio::any_io_executor ex, ControlHandler h, std::size_t buffer)
      : acceptor(ex), handler(std::move(h)), line_buffer(buffer), connections(ex) {}

  local::acceptor acceptor;
  ControlHandler handler;
  std::size_t line_buffer;
  bool closing = false;
  TaskGroup connections;  // one member per open connection

  asio::awaitable<void> command(std::shared_ptr<local::socket> sock);
};

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Reads one request line: up to and including a line feed, or whatever came before the end of the
// stream. nullopt when the line is too long or reading fails.
asio::awaitable<std::optional<std::string>> read_line(local::socket& sock, std::size_t line_buffer) {
  std::string data;
  std::vector<char> buf(line_buffer);
  for (;;) {
    // Asks only for the room left: with a line_buffer of 64 and 40 bytes held, at most 24. The
    // size check below returns before the room reaches zero, where reads would bring nothing and
    // the loop would spin.
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf.data(), line_buffer - data.size()),
                                                 asio::as_tuple(asio::use_awaitable));
    data.append(buf.data(), n);
    auto lf = data.find('\n');
    if (lf != std::string::npos) {
      // The line feed counts towards the limit. Bytes after it are dropped, since a connection
      // carries one request.
      if (lf + 1 > CONTROL_MAX_LINE) co_return std::nullopt;
      co_return data.substr(0, lf);
    }
    if (data.size() > CONTROL_MAX_LINE || data.size() >= line_buffer) co_return std::nullopt;
    if (ec == asio::error::eof) co_return data;
    if (ec) co_return std::nullopt;
  }
}

}  // namespace

asio::awaitable<void> ControlServer::Impl::command(std::shared_ptr<local::socket> sock) {
  try {
    asio::steady_timer deadline(sock->get_executor());
    deadline.expires_after(seconds(CONTROL_REQUEST_WAIT));
    auto got = co_await (read_line(*sock, line_buffer) || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (got.index() == 0) {
      auto& line = std::get<0>(got);
      if (line && valid_utf8(*line)) {
        auto answering = handler(std::string(trimmed(*line, ASCII_SPACE)));
        auto answer = co_await std::move(answering);
        auto reply = json::spaced_ascii(answer) + "\n";
        deadline.expires_after(seconds(CONTROL_CLIENT_TIMEOUT));
        co_await (asio::async_write(*sock, asio::buffer(reply), asio::as_tuple(asio::use_awaitable)) ||
                  deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "control connection failed: " << e.what() << std::endl;
  }
  boost::system::error_code ignored;
  sock->shutdown(local::socket::shutdown_both, ignored);
  sock->close(ignored);
}

ControlServer::ControlServer(asio::any_io_executor ex, const std::filesystem::path& path, ControlHandler handler,
                             std::size_t line_buffer)
    : impl_(std::make_shared<Impl>(ex, std::move(handler), line_buffer)) {
  local::endpoint ep(path.string());
  boost::system::error_code ec;
  // Each step runs only if the one before it succeeded, so ec holds the first error. bind()
  // creates the socket file and fails if the path exists, so a leftover file has to be removed
  // before construction.
  impl_->acceptor.open(ep.protocol(), ec);
  if (!ec) mark_close_on_exec(impl_->acceptor.native_handle());
  if (!ec) impl_->acceptor.bind(ep, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw Failure(FailureKind::io, "Cannot serve " + path.string() + ": " + ec.message(), ec.value());
  if (::chmod(path.c_str(), 0600) != 0) throw_errno("chmod " + path.string(), errno);
}

ControlServer::~ControlServer() = default;

asio::awaitable<void> ControlServer::serve() {
  auto impl = impl_;
  while (!impl->closing) {
    auto accepted = co_await accept_next(impl->acceptor, ACCEPT_FAILURE_PAUSE);
    if (!accepted || impl->closing) break;
    auto sock = std::make_shared<local::socket>(std::move(*accepted));
    mark_close_on_exec(sock->native_handle());
    // The member's end callback keeps the server's state alive until the connection has ended.
    impl->connections.spawn(impl->command(sock), [impl](std::exception_ptr, bool) {});
  }
}

asio::awaitable<void> ControlServer::close() {
  auto impl = impl_;
  // Set before the acceptor closes, so that serve() leaves its loop instead of taking the closed
  // acceptor for a failure to retry.
  impl->closing = true;
  boost::system::error_code ignored;
  impl->acceptor.close(ignored);
  // Connections end on their own, each bounded by the request wait and the reply write: joined, not
  // cancelled, so that the reply to "stop" still goes out.
  impl->connections.close();
  co_await impl->connections.join();
}

}  // namespace velmora
