#pragma once
// Two kinds of failure cross every boundary of the host:
//  - Refusal: an invalid request, input or state; its message is meant to be shown (owner or phone).
//  - Failure: a system failure (I/O, command, time-out, lost connection, keychain ...), with a short
//    kind name used in relayError and warnings, and the errno when a system call reported it.
#include <stdexcept>
#include <string>

namespace velmora {

class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Failure : public std::runtime_error {
 public:
  Failure(std::string kind, const std::string& message, int code = 0)
      : std::runtime_error(message), kind_(std::move(kind)), code_(code) {}
  // Short kind name: "io", "command", "timeout", "protocol", "parse", "keychain", "relay", ...
  const std::string& kind() const noexcept { return kind_; }
  // errno of the failed system call, 0 when none.
  int code() const noexcept { return code_; }

 private:
  std::string kind_;
  int code_;
};

// An I/O failure from errno, with the operation and path in the message.
[[noreturn]] void throw_errno(const std::string& what, int err);

}  // namespace velmora
