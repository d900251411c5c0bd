#pragma once
// The console's HTTP/1.0 server on the service's event loop: one accept loop and one session coroutine
// per connection, one request per connection. A session has REQUEST_DEADLINE from its accept to read
// the request and ANSWER_DEADLINE to write the answer, fixed deadlines that a client sending or reading
// a byte at a time cannot stretch; the head alone must come within HEAD_DEADLINE. At most
// MAX_CONNECTIONS sessions run at once: at the cap a new connection takes the slot of the oldest one
// still without its request head (idle connections cannot keep the owner out), and when every session
// has its head, the accept loop answers the new one with 503 and closes it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "async/task_group.hpp"
#include "console/http_request.hpp"
#include "console/local_console.hpp"

namespace velmora {

namespace console {

// One answer of the console's own (a JSON body or the page, with the console's headers).
struct Reply {
  unsigned status = 200;
  std::string body;
  bool page = false;    // text/html instead of application/json
  std::string cookie;   // Set-Cookie value; "" for none
};

// Reads exactly n more bytes of the request body; nullopt on a time-out, a read failure or the end of
// the stream.
using BodyReader = std::function<boost::asio::awaitable<std::optional<std::string>>(std::size_t n)>;

// Answers one GET, POST or OPTIONS request by the console's rules. Fails when the request must end
// without an answer (the page cannot be read, the status record fails, the session is cancelled).
boost::asio::awaitable<Reply> handle_request(ConsoleHandle& handle, ConsoleHost& host,
                                             const std::filesystem::path& page, const RequestHead& head,
                                             const BodyReader& read_body);

}  // namespace console

class ConsoleServer {
 public:
  // Connections handled at once. The console has one owner; a page load needs a few.
  static constexpr std::size_t MAX_CONNECTIONS = 32;
  // How long close() lets requests in progress finish before it cancels them: a client feeding its
  // request a byte at a time could otherwise hold the service's teardown until its deadline.
  static constexpr std::chrono::seconds TEARDOWN_GRACE{2};

  // Binds 127.0.0.1:port on `loop` with address reuse. Throws Failure(FailureKind::io) when the port cannot be
  // bound.
  ConsoleServer(boost::asio::any_io_executor loop, ConsoleHandle& handle, ConsoleHost& host,
                std::filesystem::path page, unsigned short port);
  ~ConsoleServer();
  ConsoleServer(const ConsoleServer&) = delete;
  ConsoleServer& operator=(const ConsoleServer&) = delete;

  unsigned short port() const { return port_; }
  // Connections being handled now.
  std::size_t connections() const { return sessions_.size(); }
  // Starts the accept loop.
  void start();
  // Stops accepting and closes the listening socket. Idempotent.
  void stop();
  // Stops, then waits until no connection is handled: those still open after `grace` are cancelled
  // (their reads, writes and actions end at once) and awaited. Cannot be cancelled.
  boost::asio::awaitable<void> close(std::chrono::steady_clock::duration grace);

 private:
  boost::asio::awaitable<void> accept_loop();
  // A session and whether its request head has come.
  struct Slot {
    std::shared_ptr<TaskGroup::Task> task;
    bool head_done = false;
  };
  // One connection: its request, the answer, then a short linger before the close.
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket, std::shared_ptr<Slot> slot);
  // At the cap: cancels the oldest session still without its head; false when there is none.
  bool evict_headless();
  boost::asio::awaitable<void> drain(std::chrono::steady_clock::duration grace);

  boost::asio::any_io_executor loop_;
  ConsoleHandle& handle_;
  ConsoleHost& host_;
  std::filesystem::path page_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  TaskGroup listener_;  // the accept loop
  TaskGroup sessions_;  // one member per connection being handled
  std::list<std::shared_ptr<Slot>> slots_;  // the sessions' slots, oldest first
};

}  // namespace velmora
