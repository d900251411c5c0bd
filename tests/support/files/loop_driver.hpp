#pragma once
// A loop and a worker pool of a test's own, for driving loop-side objects (uploads, downloads, the LAN
// server) one operation at a time from the test's thread.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace velmora::testing {

class LoopDriver {
 public:
  boost::asio::any_io_executor loop() { return io.get_executor(); }
  boost::asio::any_io_executor workers() { return pool.get_executor(); }

  // Runs `op` on the loop until it ends and gives its result (or rethrows its failure).
  template <typename T>
  T run(boost::asio::awaitable<T> op) {
    std::exception_ptr error;
    bool done = false;
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
        error = e;
        done = true;
      });
      drive(done);
      if (error) std::rethrow_exception(error);
    } else {
      std::optional<T> result;
      boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
        error = e;
        done = true;
        if (!e) result.emplace(std::move(value));
      });
      drive(done);
      if (error) std::rethrow_exception(error);
      return std::move(*result);
    }
  }

  boost::asio::io_context io;
  boost::asio::thread_pool pool{1};

 private:
  void drive(const bool& done) {
    io.restart();
    while (!done)
      if (io.run_one() == 0 && !done) throw std::runtime_error("the operation never finished");
  }
};

}  // namespace velmora::testing
