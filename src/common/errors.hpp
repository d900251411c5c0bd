#pragma once
// Two kinds of failure cross every boundary of the host:
//  - Refusal: an invalid request, input or state; its message is meant to be shown (owner or phone).
//  - Failure: a system failure (I/O, command, time-out, lost connection, keychain ...), with a kind
//    whose short name goes into relayError and warnings, and the errno when a system call reported it.
// `outcome_of` takes an exception apart once, so callers switch on a value instead of rethrowing it.
#include <exception>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora {

enum class FailureKind {
  io,              // a file, socket or descriptor operation
  command,         // a child command that failed or could not start
  timeout,         // a bound was reached
  cancelled,       // the work's owner went away
  protocol,        // a peer broke its protocol
  parse,           // unparsable data (JSON, a settings file)
  missing_member,  // a required JSON member is absent; the message is its name in single quotes
  wrong_type,      // a JSON member of the wrong type
  runtime,         // the desktop refused a request, or a step failed
  desktop,         // the desktop app could not be reached or found
  keychain,        // the secret store
  plist,           // a property list
  crypto,          // a cryptographic operation
  library,         // a shared library could not be loaded
  qr,              // a QR code could not be made
  connect,         // the relay could not be reached
  tls,             // the relay's TLS handshake failed
  upgrade,         // the relay refused the WebSocket upgrade
  connection,      // the relay connection failed once open
};

// The kind's short name, as relayError and the logs show it.
std::string_view to_string(FailureKind kind) noexcept;
std::ostream& operator<<(std::ostream& out, FailureKind kind);

class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Failure : public std::runtime_error {
 public:
  Failure(FailureKind kind, const std::string& message, int code = 0)
      : std::runtime_error(message), kind_(kind), code_(code) {}
  FailureKind kind() const noexcept { return kind_; }
  // errno of the failed system call, 0 when none.
  int code() const noexcept { return code_; }

 private:
  FailureKind kind_;
  int code_;
};

// How an operation ended.
struct Outcome {
  enum class Source {
    none,          // no exception: the operation completed
    refusal,       // a Refusal
    failure,       // a Failure: `kind` and `code` say which
    aborted,       // Asio's operation_aborted: a cancellation
    asio_error,    // another boost::system::system_error: a socket or stream error
    system_error,  // std::system_error, std::filesystem::filesystem_error included
    other,         // any other exception
  };
  Source source = Source::none;
  FailureKind kind = FailureKind::io;  // meaningful for a failure only
  int code = 0;                        // errno of a failure, or the error value of a system error
  std::string message;                 // the exception's what(); empty for none and for non-std exceptions

  bool failed(FailureKind k) const noexcept { return source == Source::failure && kind == k; }
};
Outcome outcome_of(const std::exception_ptr& error);

// An I/O failure from errno, with the operation and path in the message.
[[noreturn]] void throw_errno(const std::string& what, int err);

}  // namespace velmora
