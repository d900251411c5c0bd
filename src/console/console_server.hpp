#pragma once
// The console's HTTP/1.0 server: one accepting thread ("velmora-console") and one detached thread per
// connection, which has REQUEST_DEADLINE from its accept to read the request and ANSWER_DEADLINE to write
// the answer. One request per connection. At most
// MAX_CONNECTIONS are handled at once; the accepting thread answers the rest with 503 and closes them.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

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
using BodyReader = std::function<std::optional<std::string>(std::size_t n)>;

// Answers one GET, POST or OPTIONS request by the console's rules. Throws when the request must end
// without an answer (the page cannot be read, the status record fails).
Reply handle_request(ConsoleHandle& handle, ConsoleHost& host, const std::filesystem::path& page,
                     const RequestHead& head, const BodyReader& read_body);

}  // namespace console

class ConsoleServer {
 public:
  // Connections handled at once. The console has one owner; a page load needs a few.
  static constexpr std::size_t MAX_CONNECTIONS = 32;
  // How long wait_idle() lets requests in progress finish before it cuts their connections: a client
  // feeding its request a byte at a time could otherwise hold the service's teardown indefinitely.
  static constexpr std::chrono::seconds TEARDOWN_GRACE{2};

  // Binds 127.0.0.1:port with address reuse. Throws Failure("io") when the port cannot be bound.
  ConsoleServer(ConsoleHandle& handle, ConsoleHost& host, std::filesystem::path page, unsigned short port);
  ~ConsoleServer();
  ConsoleServer(const ConsoleServer&) = delete;
  ConsoleServer& operator=(const ConsoleServer&) = delete;

  unsigned short port() const { return port_; }
  // Starts the accepting thread.
  void start();
  // Stops accepting, joins the accepting thread and closes the listening socket. Idempotent.
  void stop();
  // Waits until no connection is being handled. Connections still open after `grace` are cut (their
  // reads and writes fail at once) and their handlers awaited; a handler inside an action still waits
  // for that action's own bound.
  void wait_idle(std::chrono::milliseconds grace = TEARDOWN_GRACE);

 private:
  void accept_loop();
  void serve(boost::asio::ip::tcp::socket socket, std::chrono::steady_clock::time_point accepted);

  ConsoleHandle& handle_;
  ConsoleHost& host_;
  std::filesystem::path page_;
  boost::asio::io_context io_;  // only a home for the sockets; their I/O is synchronous
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  int wake_[2] = {-1, -1};  // a pipe that ends the accepting thread's wait

  std::mutex stop_lock_;  // serialises stop()
  bool stopped_ = false;
  std::thread accept_thread_;

  std::mutex active_lock_;  // guards active_ and open_
  std::condition_variable idle_;
  std::size_t active_ = 0;  // connections being handled
  std::set<int> open_;      // their sockets, until each handler closes its own
};

}  // namespace velmora
