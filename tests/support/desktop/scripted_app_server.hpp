#pragma once
// A stand-in desktop app server for tests: a Beast WebSocket server on a Unix socket, in process, on
// the test's io_context, whose every connection runs a script the test writes.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/async/run.hpp"

namespace velmora::testing {

namespace bj = boost::json;

// The server's end of one connection.
class ScriptedConnection {
 public:
  struct Impl;
  explicit ScriptedConnection(Impl& impl) : impl_(impl) {}

  // The next message from the client, parsed. Throws when the client has gone.
  boost::asio::awaitable<bj::value> receive();
  // The next message, which must be an object with this `method` (a test failure otherwise).
  boost::asio::awaitable<bj::object> expect(std::string_view method);
  boost::asio::awaitable<void> send_text(std::string_view text);
  boost::asio::awaitable<void> send(const bj::value& message);
  boost::asio::awaitable<void> reply(const bj::value& id, bj::value result);
  boost::asio::awaitable<void> reply_error(const bj::value& id, int code, std::string_view message);
  // Reads and drops everything until the client goes away.
  boost::asio::awaitable<void> hold();
  // Closes the connection from the server's side with a close frame.
  boost::asio::awaitable<void> close();

 private:
  Impl& impl_;
};

class ScriptedAppServer {
 public:
  using Script = std::function<boost::asio::awaitable<void>(ScriptedConnection&)>;
  enum class Mode {
    websocket,  // opening handshake accepted, then the script runs
    silent,     // the connection is accepted and nothing is ever answered, not even the handshake
    reject,     // the opening handshake is answered with HTTP 404
  };

  // Listens on `socket` (replacing a stale file) until destroyed.
  ScriptedAppServer(boost::asio::any_io_executor executor, std::filesystem::path socket, Script script,
                    Mode mode = Mode::websocket);
  ~ScriptedAppServer();
  ScriptedAppServer(const ScriptedAppServer&) = delete;
  ScriptedAppServer& operator=(const ScriptedAppServer&) = delete;

  const std::filesystem::path& socket() const;
  int connections() const;
  // Connections whose client sent a WebSocket close frame.
  int clean_closes() const;
  // Every text message the clients sent, in arrival order.
  const std::vector<std::string>& received() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A well-behaved desktop: answers "initialize" with `user_agent`, waits for "initialized", then answers
// each "thread/loaded/list" with the next of `pages` (each a whole result object), checking that the
// request's cursor is the previous page's nextCursor. `noise` is sent before every response.
struct DesktopScript {
  std::string user_agent = "stand-in/1.0";
  std::vector<bj::object> pages = {bj::object{{"data", bj::array{}}, {"nextCursor", nullptr}}};
  std::vector<bj::value> noise;
};
ScriptedAppServer::Script desktop_script(DesktopScript script);

// A page of the loaded-thread listing.
bj::object page(std::vector<std::string> ids, std::optional<std::string> next_cursor);

// A socket file at `path` with nobody listening (a bound, closed Unix socket).
void make_socket_file(const std::filesystem::path& path);

// A fresh folder with a short path under /tmp (Unix socket paths are short), removed on destruction.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace velmora::testing
