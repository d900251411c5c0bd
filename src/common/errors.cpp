/*
 * Gives failure kinds their short names, throws I/O failures built from an errno, and sorts a
 * captured exception into an Outcome. outcome_of tells the program's own exceptions from Asio's
 * and the standard library's, keeping whatever error number they carry.
 */
#include "common/errors.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>
#include <ostream>
#include <system_error>

namespace velmora {

std::string_view to_string(FailureKind kind) noexcept {
  // There is no default, so a compiler can warn when a new kind lacks a name; the fallback below
  // serves only values outside the enumerators.
  switch (kind) {
    case FailureKind::io: return "io";
    case FailureKind::command: return "command";
    case FailureKind::timeout: return "timeout";
    case FailureKind::cancelled: return "cancelled";
    case FailureKind::protocol: return "protocol";
    case FailureKind::parse: return "parse";
    case FailureKind::missing_member: return "missing_member";
    case FailureKind::wrong_type: return "wrong_type";
    case FailureKind::runtime: return "runtime";
    case FailureKind::desktop: return "desktop";
    case FailureKind::keychain: return "keychain";
    case FailureKind::plist: return "plist";
    case FailureKind::crypto: return "crypto";
    case FailureKind::library: return "library";
    case FailureKind::qr: return "qr";
    case FailureKind::connect: return "connect";
    case FailureKind::tls: return "tls";
    case FailureKind::upgrade: return "upgrade";
    case FailureKind::connection: return "connection";
  }
  return "unknown";
}

std::ostream& operator<<(std::ostream& out, FailureKind kind) { return out << to_string(kind); }

Outcome outcome_of(const std::exception_ptr& error) {
  using Source = Outcome::Source;
  if (!error) return {};
  // An exception_ptr reveals its type only by being rethrown. The first matching handler wins, so
  // the specific types must stay above std::exception, their common base.
  try {
    std::rethrow_exception(error);
  } catch (const Refusal& e) {
    return {Source::refusal, FailureKind::io, 0, e.what()};
  } catch (const Failure& e) {
    return {Source::failure, e.kind(), e.code(), e.what()};
  } catch (const boost::system::system_error& e) {
    // Asio reports cancelled operations as errors too; a source of their own lets callers tell a
    // cancellation from a broken stream.
    Source source = e.code() == boost::asio::error::operation_aborted ? Source::aborted : Source::asio_error;
    return {source, FailureKind::io, e.code().value(), e.what()};
  } catch (const std::system_error& e) {
    return {Source::system_error, FailureKind::io, e.code().value(), e.what()};
  } catch (const std::exception& e) {
    return {Source::other, FailureKind::io, 0, e.what()};
  } catch (...) {
    return {Source::other, FailureKind::io, 0, {}};
  }
}

// The errno comes in as an argument because building strings may overwrite the global one. It ends
// up both as text in the message and as the code that outcome_of passes on.
void throw_errno(const std::string& what, int err) {
  throw Failure(FailureKind::io, what + ": " + std::strerror(err), err);
}

}  // namespace velmora
