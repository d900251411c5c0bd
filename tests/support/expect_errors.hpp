#pragma once
// Expectations on the host's two kinds of failure, with their exact texts.
#include <gtest/gtest.h>

#include <string>

#include "common/errors.hpp"

namespace velmora::test_support {

// Expects `op` to throw a Refusal whose message is `message`.
template <typename F>
void expect_refusal(F&& op, const std::string& message) {
  try {
    op();
    ADD_FAILURE() << "no refusal, expected " << message;
  } catch (const Refusal& r) {
    EXPECT_EQ(std::string(r.what()), message);
  }
}

// Expects `op` to throw a Failure of `kind` whose message is `message`.
template <typename F>
void expect_failure(F&& op, FailureKind kind, const std::string& message) {
  try {
    op();
    ADD_FAILURE() << "no failure, expected " << message;
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), kind);
    EXPECT_EQ(std::string(f.what()), message);
  }
}

}  // namespace velmora::test_support
