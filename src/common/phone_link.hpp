#pragma once
// What a phone session needs of one phone connection. The relay peer provides it for a paired device;
// tests provide links in memory.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

namespace velmora {

class PhoneLink {
 public:
  virtual ~PhoneLink() = default;

  // The next text message from the phone (one JSON value as UTF-8), in arrival order. None when the
  // connection delivers no more; a link may also never end, and its session is then cancelled.
  virtual boost::asio::awaitable<std::optional<std::string>> receive() = 0;

  // Sends one text message whole, never interleaved with another send. May fail.
  virtual boost::asio::awaitable<void> send(std::string text) = 0;

  // Ends the phone's connection. The session uses it only for an unreachable desktop (1013).
  virtual boost::asio::awaitable<void> close(int code, std::string reason) = 0;

  // The paired device this link belongs to ("" when it is none), for its last contact.
  virtual std::string device_id() const { return {}; }
};

}  // namespace velmora
