/*
 * Checks how a caught exception is sorted into an Outcome with a source, a message and, for
 * failures, a kind and code. Each table row throws for real and the captured exception_ptr goes
 * through outcome_of, the same path a catch-all handler would take. The rest covers a null
 * pointer, an errno failure and the names of the failure kinds.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "common/errors.hpp"

namespace velmora {
namespace {

TEST(Outcome, TakesEachExceptionApartOnce) {
  using Source = Outcome::Source;
  struct Case {
    const char* name;
    std::function<void()> raise;
    Source source;
    std::string message;
  };
  // Cancellation and a reset connection arrive as the same exception type, so only the error code
  // can tell them apart. An empty message here means that the text is not compared.
  const Case cases[] = {
      {"refusal", [] { throw Refusal("No such device"); }, Source::refusal, "No such device"},
      {"failure", [] { throw Failure(FailureKind::keychain, "Keychain write not confirmed"); }, Source::failure,
       "Keychain write not confirmed"},
      {"cancellation", [] { throw boost::system::system_error(boost::asio::error::operation_aborted); },
       Source::aborted, ""},
      {"reset connection", [] { throw boost::system::system_error(boost::asio::error::connection_reset); },
       Source::asio_error, ""},
      {"file system", [] { (void)std::filesystem::file_size("/nonexistent/velmora"); }, Source::system_error, ""},
      {"other exception", [] { throw std::logic_error("broken"); }, Source::other, "broken"},
      {"not an exception class", [] { throw 7; }, Source::other, ""},
  };
  for (const Case& c : cases) {
    std::exception_ptr error;
    try {
      c.raise();
    } catch (...) {
      // current_exception also captures the thrown int, which no handler for std::exception would
      // see.
      error = std::current_exception();
    }
    Outcome outcome = outcome_of(error);
    EXPECT_EQ(outcome.source, c.source) << c.name;
    if (!c.message.empty()) EXPECT_EQ(outcome.message, c.message) << c.name;
    // The wording of these messages comes from the platform, so they only have to be non-empty.
    if (c.source == Source::asio_error || c.source == Source::system_error)
      EXPECT_FALSE(outcome.message.empty()) << c.name;
  }
  EXPECT_EQ(outcome_of(nullptr).source, Source::none);

  // A failure keeps its kind and errno; the kind's text is what relayError and the logs show.
  try {
    // The errno value is passed as an argument, and its system text is appended to the message
    // after a colon.
    throw_errno("Cannot open /x", ENOENT);
  } catch (...) {
    Outcome outcome = outcome_of(std::current_exception());
    EXPECT_TRUE(outcome.failed(FailureKind::io));
    EXPECT_FALSE(outcome.failed(FailureKind::timeout));
    EXPECT_EQ(outcome.code, ENOENT);
    EXPECT_EQ(outcome.message, "Cannot open /x: No such file or directory");
  }
  EXPECT_EQ(to_string(FailureKind::missing_member), "missing_member");
  std::set<std::string_view> names;
  // The loop assumes values that run without gaps from 0 to connection; a kind placed after
  // connection would not be visited. The set catches two kinds sharing one name.
  for (int k = 0; k <= static_cast<int>(FailureKind::connection); ++k) {
    auto name = to_string(static_cast<FailureKind>(k));
    EXPECT_NE(name, "unknown") << k;
    EXPECT_TRUE(names.insert(name).second) << name;
  }
}

}  // namespace
}  // namespace velmora
