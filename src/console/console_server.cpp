#include "console/console_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <sstream>
#include <utility>

#include "async/aborted.hpp"
#include "async/accept.hpp"
#include "common/errors.hpp"
#include "platform/descriptors.hpp"

namespace velmora {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

constexpr const char* SERVER_NAME = "Velmora";
constexpr const char* SECURITY_POLICY =
    "default-src 'none'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";
// After the answer, what the client still sends is read and dropped for at most this long (and this
// much), so that closing with unread bytes does not reset the connection before the client reads.
constexpr auto LINGER_TIME = std::chrono::seconds(1);
constexpr std::size_t LINGER_BYTES = 65536;
// Over the connection cap: the accept loop writes a short 503 (it fits the socket's send buffer) and
// drops what the client sends for at most this long, then closes.
constexpr auto BUSY_LINGER = std::chrono::milliseconds(100);
constexpr int BUSY_LINGER_READS = 16;
// After a failed accept (no descriptor left), the accept loop waits this long before the next.
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);
const std::string BUSY_REPLY =
    "HTTP/1.0 503 Service Unavailable\r\nServer: Velmora\r\nConnection: close\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 12\r\nRetry-After: 1\r\n\r\nServer busy\n";

// A connected socket and one deadline for what it does now: every read and write ends by it, however
// the peer spreads its bytes. A read cut by the deadline leaves the socket open, so an answer (400 for
// a body that never came) can still follow under the next deadline.
class Connection {
 public:
  explicit Connection(tcp::socket socket) : socket_(std::move(socket)), deadline_(socket_.get_executor()) {}

  tcp::socket& socket() { return socket_; }
  void set_deadline(Clock::time_point at) { deadline_.expires_at(at); }

  // Some bytes; timed_out when the deadline passes first, eof at the end of the stream.
  asio::awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer buffer) {
    auto outcome = co_await (socket_.async_read_some(buffer, as_result) || deadline_.async_wait(as_result));
    if (outcome.index() == 1) co_return std::pair{error_code(asio::error::timed_out), std::size_t{0}};
    auto [ec, n] = std::get<0>(outcome);
    co_return std::pair{ec, n};
  }

  // Fills `buffer` completely, or fails.
  asio::awaitable<error_code> read_exactly(asio::mutable_buffer buffer) {
    auto outcome = co_await (asio::async_read(socket_, buffer, as_result) || deadline_.async_wait(as_result));
    if (outcome.index() == 1) co_return error_code(asio::error::timed_out);
    co_return std::get<0>(std::get<0>(outcome));
  }

  asio::awaitable<error_code> write(asio::const_buffer buffer) {
    auto outcome = co_await (asio::async_write(socket_, buffer, as_result) || deadline_.async_wait(as_result));
    if (outcome.index() == 1) co_return error_code(asio::error::timed_out);
    co_return std::get<0>(std::get<0>(outcome));
  }

  // Ends the sending direction, then reads and drops what the client still sends until the deadline,
  // the end of its stream or `reads` reads of `limit` bytes in all.
  asio::awaitable<void> drain(std::size_t limit, int reads) {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    std::array<char, 4096> chunk;
    std::size_t dropped = 0;
    for (int i = 0; i < reads && dropped < limit; ++i) {
      auto [rec, n] = co_await read_some(asio::buffer(chunk));
      if (rec) break;
      dropped += n;
    }
  }

 private:
  tcp::socket socket_;
  asio::steady_timer deadline_;
};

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

// The bytes of an answer: its fields exactly as set (no field is added) and its body.
std::string wire_text(const http::response<http::string_body>& res) {
  std::ostringstream out;
  out << res;
  return std::move(out).str();
}

std::string reply_text(console::Reply reply) {
  auto res = base_response(reply.status);
  res.set(http::field::content_type, reply.page ? "text/html; charset=utf-8" : "application/json; charset=utf-8");
  res.set(http::field::content_length, std::to_string(reply.body.size()));
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set("Content-Security-Policy", SECURITY_POLICY);
  if (!reply.cookie.empty()) res.set(http::field::set_cookie, reply.cookie);
  res.body() = std::move(reply.body);
  return wire_text(res);
}

// The HTTP server's own error page (unsupported method, malformed request), without the console's
// headers. A HEAD request gets the head only.
std::string error_page_text(unsigned status, bool head_only) {
  auto res = base_response(status);
  std::string title = std::to_string(status) + " " + std::string(http::obsolete_reason(static_cast<http::status>(status)));
  std::string body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
                     "</title></head><body><h1>" + title + "</h1></body></html>\n";
  res.set(http::field::connection, "close");
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set(http::field::content_length, std::to_string(body.size()));
  if (!head_only) res.body() = std::move(body);
  return wire_text(res);
}

// The body's first bytes may have come with the head (`received`); the rest is read under the
// request's deadline.
asio::awaitable<std::optional<std::string>> read_body_bytes(Connection& connection, const std::string& received,
                                                            std::size_t n) {
  std::string body = received.substr(0, n);
  std::size_t have = body.size();
  body.resize(n);
  if (have < n) {
    auto ec = co_await connection.read_exactly(asio::buffer(body.data() + have, n - have));
    if (ec) co_return std::nullopt;
  }
  co_return body;
}

asio::awaitable<void> refuse_busy(tcp::socket socket) {
  Connection connection(std::move(socket));
  connection.set_deadline(Clock::now() + BUSY_LINGER);
  if (!co_await connection.write(asio::buffer(BUSY_REPLY))) co_await connection.drain(SIZE_MAX, BUSY_LINGER_READS);
}

// Whatever the request left of its time, the answer gets its own fixed bound.
asio::awaitable<void> answer(Connection& connection, std::string text) {
  connection.set_deadline(Clock::now() + ANSWER_DEADLINE);
  co_await connection.write(asio::buffer(text));
}

// Reads one request and answers it; `head_done` runs once the head has come. Fails when the request
// must end without an answer.
asio::awaitable<void> respond(Connection& connection, ConsoleHandle& handle, ConsoleHost& host,
                              const std::filesystem::path& page, const std::function<void()>& head_done) {
  std::string data;
  std::optional<std::size_t> end;
  std::size_t seen = 0;
  std::array<char, 4096> chunk;
  while (!(end = console::find_head_end(data, seen))) {
    if (data.size() >= console::HEAD_LIMIT) {
      std::string page_text = error_page_text(431, false);
      co_await answer(connection, std::move(page_text));
      co_return;
    }
    seen = data.size();
    auto [ec, n] = co_await connection.read_some(
        asio::buffer(chunk.data(), std::min(chunk.size(), console::HEAD_LIMIT - data.size())));
    if (ec) co_return;  // time-out, end of stream or read failure: no request, no answer
    data.append(chunk.data(), n);
  }
  head_done();

  auto parsed = console::parse_request_head(std::string_view(data).substr(0, *end));
  if (!parsed.head) {
    unsigned status = parsed.error == console::HeadError::too_many_fields       ? 431
                      : parsed.error == console::HeadError::unsupported_version ? 505
                                                                                 : 400;
    std::string page_text = error_page_text(status, false);
    co_await answer(connection, std::move(page_text));
    co_return;
  }
  const auto& head = *parsed.head;
  if (head.method != "GET" && head.method != "POST" && head.method != "OPTIONS") {
    std::string page_text = error_page_text(501, head.method == "HEAD");
    co_await answer(connection, std::move(page_text));
    co_return;
  }

  const std::string received = data.substr(*end);
  console::BodyReader read_body = [&connection, &received](std::size_t n) {
    return read_body_bytes(connection, received, n);
  };
  auto reply = co_await console::handle_request(handle, host, page, head, read_body);
  std::string text = reply_text(std::move(reply));
  co_await answer(connection, std::move(text));
}

void log_failure(std::exception_ptr failure, bool cancelled) {
  if (!failure || cancelled) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::cerr << "console: connection failed: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "console: connection failed" << std::endl;
  }
}

}  // namespace

ConsoleServer::ConsoleServer(asio::any_io_executor loop, ConsoleHandle& handle, ConsoleHost& host,
                             std::filesystem::path page, unsigned short port)
    : loop_(loop), handle_(handle), host_(host), page_(std::move(page)), acceptor_(loop), listener_(loop),
      sessions_(loop) {
  error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  auto fail = [&](const std::string& what) {
    throw Failure(FailureKind::io, what + ": " + ec.message(), ec.value());
  };
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) fail("Console socket");
  // Children of the service (desktop app, commands) must not inherit it: a listening socket kept by a
  // child would hold the port a successor binds.
  mark_close_on_exec(acceptor_.native_handle());
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) fail("Console socket");
  acceptor_.bind(endpoint, ec);
  if (ec) fail("Console port " + std::to_string(port) + " cannot be bound");
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fail("Console listen");
  port_ = acceptor_.local_endpoint().port();
}

ConsoleServer::~ConsoleServer() { stop(); }

void ConsoleServer::start() { listener_.spawn(accept_loop(), log_failure); }

void ConsoleServer::stop() {
  error_code ignored;
  acceptor_.close(ignored);
}

asio::awaitable<void> ConsoleServer::close(Clock::duration grace) {
  // Apart from the caller's cancellation: the connections use what the caller lets go of next.
  auto draining = drain(grace);
  co_await asio::co_spawn(loop_, std::move(draining),
                          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

asio::awaitable<void> ConsoleServer::drain(Clock::duration grace) {
  stop();
  sessions_.close();
  listener_.cancel();  // it may be answering a connection over the cap
  co_await listener_.join();
  if (!sessions_.empty()) {
    asio::steady_timer timer(loop_, grace);
    co_await (sessions_.wait() || timer.async_wait(as_result));
  }
  sessions_.cancel();
  co_await sessions_.join();
}

asio::awaitable<void> ConsoleServer::accept_loop() {
  auto log_accept_failure = [](const error_code& ec) {
    std::cerr << "console: accept failed: " << ec.message() << std::endl;
  };
  for (;;) {
    auto accepted = co_await accept_next(acceptor_, ACCEPT_PAUSE, log_accept_failure);
    if (!accepted) co_return;
    tcp::socket socket = std::move(*accepted);
    mark_close_on_exec(socket.native_handle());
    // Sessions given up for a newcomer are on their way out: they no longer hold a slot.
    auto holding = std::count_if(slots_.begin(), slots_.end(), [](const auto& slot) { return !slot->task->cancelled(); });
    if (static_cast<std::size_t>(holding) >= MAX_CONNECTIONS && !evict_headless()) {
      co_await refuse_busy(std::move(socket));
      continue;
    }
    auto slot = std::make_shared<Slot>();
    slots_.push_back(slot);
    slot->task = sessions_.spawn(serve(std::move(socket), slot), [this, slot](std::exception_ptr e, bool cancelled) {
      slots_.remove(slot);
      log_failure(e, cancelled);
    });
    if (!slot->task) slots_.remove(slot);  // closed meanwhile: dropped unstarted
  }
}

bool ConsoleServer::evict_headless() {
  for (auto& slot : slots_) {
    if (slot->head_done || slot->task->cancelled()) continue;
    slot->task->cancel();  // its connection closes unanswered as the session ends
    return true;
  }
  return false;
}

asio::awaitable<void> ConsoleServer::serve(tcp::socket socket, std::shared_ptr<Slot> slot) {
  Connection connection(std::move(socket));
  const auto accepted = Clock::now();
  connection.set_deadline(accepted + HEAD_DEADLINE);
  std::function<void()> head_done = [&connection, &slot, accepted] {
    slot->head_done = true;
    connection.set_deadline(accepted + REQUEST_DEADLINE);
  };
  try {
    co_await respond(connection, handle_, host_, page_, head_done);
  } catch (const std::exception& e) {
    // A cancellation is the teardown's: the connection just ends.
    if (!aborted(std::current_exception())) std::cerr << "console: request failed: " << e.what() << std::endl;
  }
  connection.set_deadline(Clock::now() + LINGER_TIME);
  co_await connection.drain(LINGER_BYTES, INT_MAX);
}

}  // namespace velmora
