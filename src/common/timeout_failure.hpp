#pragma once
// with_timeout (async/timeout.hpp) whose time-out is Failure(FailureKind::timeout, message).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "async/timeout.hpp"
#include "common/errors.hpp"

namespace velmora {

template <typename T>
boost::asio::awaitable<T> with_timeout(boost::asio::awaitable<T> op, std::chrono::steady_clock::duration limit,
                                       std::string message) {
  auto timed_out = [message = std::move(message)] {
    return std::make_exception_ptr(Failure(FailureKind::timeout, message));
  };
  return with_timeout(std::move(op), limit, std::move(timed_out));
}

}  // namespace velmora
