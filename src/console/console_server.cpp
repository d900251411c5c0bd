#include "console/console_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <iostream>

#include "common/errors.hpp"
#include "console/timed_socket.hpp"

namespace velmora {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

constexpr const char* SERVER_NAME = "Velmora";
constexpr const char* SECURITY_POLICY =
    "default-src 'none'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";
// After the answer, what the client still sends is read and dropped for at most this long (and this
// much), so that closing with unread bytes does not reset the connection before the client reads.
constexpr auto LINGER_TIME = std::chrono::seconds(1);
constexpr std::size_t LINGER_BYTES = 65536;

void set_thread_name(const char* name) {
#if defined(__APPLE__)
  pthread_setname_np(name);
#else
  pthread_setname_np(pthread_self(), name);
#endif
}

// Children of the service (desktop app, commands) must not inherit the console's sockets: a listening
// socket kept by a child would hold the port a successor binds.
void set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::string http_date() {
  static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[tm.tm_wday % 7], tm.tm_mday,
                MONTHS[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

http::response<http::string_body> base_response(unsigned status) {
  http::response<http::string_body> res{static_cast<http::status>(status), 10};
  res.set(http::field::server, SERVER_NAME);
  res.set(http::field::date, http_date());
  return res;
}

void write_reply(console::TimedSocket& stream, console::Reply reply) {
  auto res = base_response(reply.status);
  res.set(http::field::content_type, reply.page ? "text/html; charset=utf-8" : "application/json; charset=utf-8");
  res.set(http::field::content_length, std::to_string(reply.body.size()));
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set("Content-Security-Policy", SECURITY_POLICY);
  if (!reply.cookie.empty()) res.set(http::field::set_cookie, reply.cookie);
  res.body() = std::move(reply.body);
  boost::system::error_code ec;
  http::write(stream, res, ec);
}

// The HTTP server's own error page (unsupported method, malformed request), without the console's
// headers. A HEAD request gets the head only.
void write_error_page(console::TimedSocket& stream, unsigned status, bool head_only) {
  auto res = base_response(status);
  std::string title = std::to_string(status) + " " + std::string(http::obsolete_reason(static_cast<http::status>(status)));
  std::string body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
                     "</title></head><body><h1>" + title + "</h1></body></html>\n";
  res.set(http::field::connection, "close");
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set(http::field::content_length, std::to_string(body.size()));
  if (!head_only) res.body() = std::move(body);
  boost::system::error_code ec;
  http::write(stream, res, ec);
}

// Over the connection cap: a short 503 written from the accepting thread (it fits the socket's send
// buffer, so the write does not wait). The request bytes are read and dropped for a moment, so that the
// close does not reset the connection before the client has read the answer.
constexpr int BUSY_LINGER_MS = 100;

void refuse_busy(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  static const std::string reply =
      "HTTP/1.0 503 Service Unavailable\r\nServer: Velmora\r\nConnection: close\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 12\r\nRetry-After: 1\r\n\r\nServer busy\n";
  asio::write(socket, asio::buffer(reply), ec);
  if (!ec) socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, BUSY_LINGER_MS) > 0) {
      char buf[4096];
      for (int i = 0; i < 16 && !ec; ++i) socket.read_some(asio::buffer(buf), ec);
    }
  }
  socket.close(ec);
}

void linger_and_close(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    const auto deadline = std::chrono::steady_clock::now() + LINGER_TIME;
    std::size_t dropped = 0;
    char buf[4096];
    while (dropped < LINGER_BYTES) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{socket.native_handle(), POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      std::size_t n = socket.read_some(asio::buffer(buf), ec);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) break;
      dropped += n;
    }
  }
  socket.close(ec);
}

}  // namespace

ConsoleServer::ConsoleServer(ConsoleHandle& handle, ConsoleHost& host, std::filesystem::path page,
                             unsigned short port)
    : handle_(handle), host_(host), page_(std::move(page)), acceptor_(io_) {
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  auto fail = [&](const std::string& what) {
    throw Failure("io", what + ": " + ec.message(), ec.value());
  };
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) fail("Console socket");
  set_cloexec(acceptor_.native_handle());
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) fail("Console socket");
  acceptor_.bind(endpoint, ec);
  if (ec) fail("Console port " + std::to_string(port) + " cannot be bound");
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fail("Console listen");
  // Non-blocking, so a connection that vanishes between poll() and accept() cannot block the loop.
  acceptor_.non_blocking(true, ec);
  if (ec) fail("Console socket");
  port_ = acceptor_.local_endpoint().port();
  if (::pipe(wake_) != 0) {
    int err = errno;
    throw_errno("Console wake pipe", err);
  }
  set_cloexec(wake_[0]);
  set_cloexec(wake_[1]);
}

ConsoleServer::~ConsoleServer() {
  stop();
  wait_idle();
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void ConsoleServer::start() {
  std::promise<void> named;
  auto ready = named.get_future();
  accept_thread_ = std::thread([this, &named] {
    set_thread_name("velmora-console");
    named.set_value();
    accept_loop();
  });
  ready.wait();
}

void ConsoleServer::stop() {
  std::lock_guard guard(stop_lock_);
  if (stopped_) return;
  stopped_ = true;
  if (accept_thread_.joinable()) {
    char b = 1;
    while (::write(wake_[1], &b, 1) < 0 && errno == EINTR) {
    }
    accept_thread_.join();
  }
  boost::system::error_code ec;
  acceptor_.close(ec);
}

void ConsoleServer::wait_idle(std::chrono::milliseconds grace) {
  std::unique_lock guard(active_lock_);
  if (idle_.wait_for(guard, grace, [this] { return active_ == 0; })) return;
  // Each descriptor in open_ is still owned by its handler (it leaves the set before it is closed), so
  // it cannot have been reused for anything else.
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  idle_.wait(guard, [this] { return active_ == 0; });
}

void ConsoleServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{acceptor_.native_handle(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::cerr << "console: waiting for connections failed: " << std::strerror(errno) << std::endl;
      return;
    }
    if (fds[1].revents) return;
    if (!fds[0].revents) continue;

    tcp::socket socket(io_);
    boost::system::error_code ec;
    acceptor_.accept(socket, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::connection_aborted)
      continue;
    if (ec) {
      // Out of descriptors or memory: wait a little (still ready to stop) instead of spinning.
      std::cerr << "console: accept failed: " << ec.message() << std::endl;
      pollfd wake{wake_[0], POLLIN, 0};
      if (::poll(&wake, 1, 100) > 0) return;
      continue;
    }
    set_cloexec(socket.native_handle());
    const auto accepted = std::chrono::steady_clock::now();
    {
      std::unique_lock guard(active_lock_);
      if (active_ >= MAX_CONNECTIONS) {
        guard.unlock();
        refuse_busy(socket);
        continue;
      }
      ++active_;
      open_.insert(socket.native_handle());
    }
    // The handler owns the socket from its first instruction; until the thread runs it stays here, so
    // a failure to start one closes it only after it has left open_.
    auto owned = std::make_unique<tcp::socket>(std::move(socket));
    try {
      std::thread([this, raw = owned.get(), accepted] {
        std::unique_ptr<tcp::socket> connection(raw);
        set_thread_name("velmora-request");
        try {
          serve(std::move(*connection), accepted);
        } catch (const std::exception& e) {
          std::cerr << "console: request failed: " << e.what() << std::endl;
        } catch (...) {
          std::cerr << "console: request failed" << std::endl;
        }
        connection.reset();  // the socket is gone before the count drops: it belongs to io_
        std::lock_guard guard(active_lock_);
        --active_;
        idle_.notify_all();
      }).detach();
      owned.release();
    } catch (const std::exception& e) {
      std::cerr << "console: cannot handle a connection: " << e.what() << std::endl;
      std::lock_guard guard(active_lock_);
      open_.erase(owned->native_handle());
      --active_;
      idle_.notify_all();
    }
  }
}

void ConsoleServer::serve(tcp::socket socket, std::chrono::steady_clock::time_point accepted) {
  console::TimedSocket stream(std::move(socket), accepted + REQUEST_DEADLINE);
  // Whatever the request left of its time, the answer gets its own fixed bound.
  auto answer = [&] { stream.set_deadline(std::chrono::steady_clock::now() + ANSWER_DEADLINE); };
  struct Closer {
    ConsoleServer& server;
    tcp::socket& socket;
    ~Closer() {
      {
        std::lock_guard guard(server.active_lock_);
        server.open_.erase(socket.native_handle());
      }
      linger_and_close(socket);
    }
  } closer{*this, stream.socket()};

  std::string data;
  std::optional<std::size_t> end;
  std::size_t seen = 0;
  char chunk[4096];
  boost::system::error_code ec;
  while (!(end = console::find_head_end(data, seen))) {
    if (data.size() >= console::HEAD_LIMIT) {
      answer();
      write_error_page(stream, 431, false);
      return;
    }
    seen = data.size();
    std::size_t n = stream.read_some(asio::buffer(chunk, std::min(sizeof chunk, console::HEAD_LIMIT - data.size())), ec);
    if (ec) return;  // time-out, end of stream or read failure: no request, no answer
    data.append(chunk, n);
  }

  auto parsed = console::parse_request_head(std::string_view(data).substr(0, *end));
  if (!parsed.head) {
    unsigned status = parsed.error == console::HeadError::too_many_fields       ? 431
                      : parsed.error == console::HeadError::unsupported_version ? 505
                                                                                 : 400;
    answer();
    write_error_page(stream, status, false);
    return;
  }
  const auto& head = *parsed.head;
  if (head.method != "GET" && head.method != "POST" && head.method != "OPTIONS") {
    answer();
    write_error_page(stream, 501, head.method == "HEAD");
    return;
  }

  std::string received = data.substr(*end);
  console::BodyReader read_body = [&](std::size_t n) -> std::optional<std::string> {
    std::string body = received.substr(0, n);
    std::size_t have = body.size();
    body.resize(n);
    if (have < n) {
      boost::system::error_code rec;
      asio::read(stream, asio::buffer(body.data() + have, n - have), rec);
      if (rec) return std::nullopt;
    }
    return body;
  };
  auto reply = console::handle_request(handle_, host_, page_, head, read_body);
  answer();
  write_reply(stream, std::move(reply));
}

}  // namespace velmora
