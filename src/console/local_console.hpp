#pragma once
// The loopback management console: one page and a fixed list of JSON routes, entered through a
// one-use bootstrap capability, then a session cookie and a CSRF token. It serves on the service's
// event loop, which owns every piece of its state: no lock guards it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace velmora {

// Lifetimes, in monotonic seconds.
inline constexpr double CAPABILITY_LIFETIME = 60;
inline constexpr double SESSION_LIFETIME = 28800;
inline constexpr double HANDOFF_MAX_AGE = 60;
// The whole request, head and body, must arrive within this time of its connection's accept, however
// its bytes are spread: a client feeding one byte at a time holds a connection slot no longer.
inline constexpr std::chrono::seconds REQUEST_DEADLINE{10};
// The request head alone must arrive within this time of the accept: a browser sends it at once, and a
// connection still without one is the first to go when every slot is taken.
inline constexpr std::chrono::seconds HEAD_DEADLINE{3};
// The whole answer must be written within this time (a client reading slowly is cut the same way).
inline constexpr std::chrono::seconds ANSWER_DEADLINE{5};
// Largest POST body the console accepts.
inline constexpr std::size_t BODY_LIMIT = 16384;

// Monotonic seconds, machine-wide (velmora::monotonic_seconds unless a test injects another clock).
using ConsoleClock = std::function<double()>;

// What the console needs of the host state. All are called on the event loop, several actions possibly
// at once; blocking work is the host's to move off the loop.
class ConsoleHost {
 public:
  virtual ~ConsoleHost() = default;
  // The status record.
  virtual boost::asio::awaitable<boost::json::object> status() = 0;
  // The text of the console page `file`; none when it does not exist.
  virtual boost::asio::awaitable<std::optional<std::string>> page(std::filesystem::path file) = 0;
  // One owner action for an accepted route path. Fails with a Refusal (answered with its message) or
  // any other exception (answered with the generic failure text). A cancellation (the console's
  // teardown) must end it promptly.
  virtual boost::asio::awaitable<boost::json::object> action(std::string path, boost::json::object body) = 0;
};

struct ConsoleSession {
  std::string csrf;
  double expires = 0;  // monotonic seconds
};

class ConsoleServer;

// The running console. `origin`, `url`, `port` and `clock` are fixed after start; everything else,
// and every member function, belongs to the event loop the console serves on.
struct ConsoleHandle {
  std::string origin;  // "http://127.0.0.1:<port>"
  std::string url;     // the first bootstrap link
  unsigned short port = 0;
  ConsoleClock clock;  // expiries and the handoff's writtenAt

  std::string capability;           // "" once used
  double bootstrap_expires = 0;     // monotonic seconds
  std::map<std::string, ConsoleSession> sessions;

  // Replaces the capability with a fresh one valid 60 s and returns its bootstrap link (control "open").
  std::string new_bootstrap_link();
  // Writes the console handoff file atomically (through its .tmp sibling, mode 0600).
  void save_handoff(const std::filesystem::path& path);
  // Stops accepting and closes the listening socket; connections in progress go on. Idempotent.
  void shutdown();
  // Shuts down, then ends the connections in progress: each gets ConsoleServer::TEARDOWN_GRACE to
  // finish, then every one still open is cancelled (its action too) and awaited. Cannot be cancelled.
  boost::asio::awaitable<void> close();

  // Closes the listening socket. Destroy only after close() has ended, or once the loop has stopped
  // for good: until then the connections use this handle and the host.
  ~ConsoleHandle();

  std::unique_ptr<ConsoleServer> server;
};

// Starts serving on `loop` (call it there). A handoff file, when given and present, is read and
// deleted, and restores port, sessions and capability when it is at most 60 s old (a malformed one is
// ignored). Throws on a bad bind address (Refusal "Console must use IPv4 loopback") or a port that
// cannot be bound (Failure "io"). `page` defaults to resource_folder()/web/index.html, read at every
// request.
std::unique_ptr<ConsoleHandle> start_console(boost::asio::any_io_executor loop, ConsoleHost& host,
                                             const std::string& bind = "127.0.0.1",
                                             unsigned short port = 0,
                                             std::optional<std::filesystem::path> handoff = std::nullopt,
                                             std::optional<std::filesystem::path> page = std::nullopt,
                                             ConsoleClock clock = {});

}  // namespace velmora
