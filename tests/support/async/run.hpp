#pragma once
// Drives coroutines on a test's io_context.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace velmora::testing {

// Runs `op` on `io` until it ends (other work on `io` stays pending) and gives its result.
template <typename T>
T run_until_done(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  std::optional<T> result;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
    io.stop();
  });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  if (!result) throw std::runtime_error("the operation never finished");
  return std::move(*result);
}

// The same for an operation that gives nothing.
inline void run_until_done(boost::asio::io_context& io, boost::asio::awaitable<void> op) {
  bool finished = false;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
    error = e;
    finished = true;
    io.stop();
  });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  if (!finished) throw std::runtime_error("the operation never finished");
}

// A coroutine started on `io` that the test may cancel, and how it ended. Stays where it is made (the
// completion refers to it).
class Cancellable {
 public:
  template <typename T>
  Cancellable(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
    boost::asio::co_spawn(io, std::move(op),
                          boost::asio::bind_cancellation_slot(signal_.slot(), [this](std::exception_ptr e, auto&&...) {
                            finished = true;
                            error = e;
                          }));
  }
  void cancel() { signal_.emit(boost::asio::cancellation_type::terminal); }

  bool finished = false;
  std::exception_ptr error;

 private:
  boost::asio::cancellation_signal signal_;
};

}  // namespace velmora::testing
