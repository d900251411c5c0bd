#pragma once
// A connected TCP socket whose synchronous reads and writes all end by one fixed deadline, for Beast's
// synchronous HTTP functions (SyncReadStream / SyncWriteStream). The deadline does not move with each
// operation: a peer that sends or reads a byte at a time cannot stretch it. Asio's own blocking calls
// cannot be bounded (they poll without a time-out), so the socket runs non-blocking and each operation
// waits for readiness with poll() until the deadline.
#include <poll.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>

namespace velmora::console {

class TimedSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using clock = std::chrono::steady_clock;

  TimedSocket(boost::asio::ip::tcp::socket socket, clock::time_point deadline)
      : socket_(std::move(socket)), deadline_(deadline) {
    socket_.non_blocking(true);
  }

  executor_type get_executor() { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  // Later operations end by `deadline` instead.
  void set_deadline(clock::time_point deadline) { deadline_ = deadline; }

  // Fails with timed_out when no byte has arrived by the deadline; 0 bytes with eof at the end.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    return bounded(POLLIN, ec, [&] { return socket_.read_some(buffers, ec); });
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    auto n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    return bounded(POLLOUT, ec, [&] { return socket_.write_some(buffers, ec); });
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    auto n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  template <class Op>
  std::size_t bounded(short events, boost::system::error_code& ec, Op op) {
    for (;;) {
      std::size_t n = op();
      if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) return n;
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - clock::now());
        if (left.count() <= 0) {
          ec = boost::asio::error::timed_out;
          return 0;
        }
        pollfd p{socket_.native_handle(), events, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r > 0) break;
        if (r < 0 && errno != EINTR) {
          ec = boost::system::error_code(errno, boost::system::system_category());
          return 0;
        }
      }
    }
  }

  boost::asio::ip::tcp::socket socket_;
  clock::time_point deadline_;
};

}  // namespace velmora::console
