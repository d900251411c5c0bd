#pragma once
// A relay server stand-in for unit tests: a TLS WebSocket server on 127.0.0.1 (port 0) with a
// self-signed certificate for "localhost" and 127.0.0.1 made at construction. It takes one host
// connection at a time, records the opening request and lets the test read what the host sends and
// send raw messages back. Everything runs on the test's executor.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace velmora::test_support {

class ScriptedRelay {
 public:
  explicit ScriptedRelay(boost::asio::any_io_executor executor);
  ~ScriptedRelay();
  ScriptedRelay(const ScriptedRelay&) = delete;
  ScriptedRelay& operator=(const ScriptedRelay&) = delete;

  unsigned short port() const;
  std::string origin() const { return "https://localhost:" + std::to_string(port()); }
  // PEM of the certificate, to trust through SSL_CERT_FILE.
  const std::filesystem::path& certificate() const { return cert_file_; }

  // Waits (bounded) for the next host connection and upgrades it; the previous one is dropped. The
  // connection is there for receive() and send() only once upgraded (before, they throw).
  // Throws when the TLS handshake or the upgrade fails.
  boost::asio::awaitable<void> accept();
  // Accepts a TCP connection and waits for its TLS handshake to fail; true when it failed.
  boost::asio::awaitable<bool> accept_failing_handshake();
  std::string target;         // request target of the last upgrade
  std::string authorization;  // its Authorization header
  std::string host;           // its Host header

  // The next message from the host, waiting at most `limit`; throws on time-out or a closed connection.
  boost::asio::awaitable<std::string> receive();
  boost::asio::awaitable<boost::json::object> receive_json();
  // True when the host ended the connection (closed or cut) within the bound, before any message.
  boost::asio::awaitable<bool> ended();
  // How the host ended the connection, skipping its messages: the close code of its closing
  // handshake, or -1 when it cut the connection without one.
  boost::asio::awaitable<int> close_code();

  boost::asio::awaitable<void> send(std::string text);
  boost::asio::awaitable<void> send_json(const boost::json::object& message);

  // Ends the connection: with a WebSocket close, or by cutting the TCP connection.
  boost::asio::awaitable<void> close();
  void drop();

  std::chrono::steady_clock::duration limit = std::chrono::seconds(10);

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::filesystem::path folder_;
  std::filesystem::path cert_file_;
};

}  // namespace velmora::test_support
