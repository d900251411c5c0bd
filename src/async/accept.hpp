#pragma once
// The step of every accept loop: the next connection, or the end of listening. The loop around it
// (what a connection gets, the cap, close-on-exec) is the server's own.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <optional>

namespace velmora {

// The next connection on `acceptor`; nullopt once the acceptor is closed or the caller is cancelled.
// Out of descriptors or memory an accept fails at once, again and again: such a failure is passed to
// `failed` (when given) and followed by `pause` instead of a spin, and the accepts go on when the
// pressure is gone. A connection its peer gave up before the accept is skipped without a pause.
template <typename Acceptor>
boost::asio::awaitable<std::optional<typename Acceptor::protocol_type::socket>> accept_next(
    Acceptor& acceptor, std::chrono::steady_clock::duration pause,
    const std::function<void(const boost::system::error_code&)>& failed = {}) {
  namespace asio = boost::asio;
  using Socket = typename Acceptor::protocol_type::socket;
  constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
  // One co_return, after a loop with a condition: g++ 12 at -O2 has compiled a co_return out of an
  // endless loop into a trap.
  std::optional<Socket> accepted;
  bool listening = true;
  while (listening && !accepted) {
    Socket socket(acceptor.get_executor());
    auto [ec] = co_await acceptor.async_accept(socket, as_result);
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) {
      listening = false;
    } else if (!ec) {
      accepted.emplace(std::move(socket));
    } else if (ec != asio::error::connection_aborted) {
      if (failed) failed(ec);
      asio::steady_timer timer(acceptor.get_executor(), pause);
      auto [waited] = co_await timer.async_wait(as_result);
      listening = waited != asio::error::operation_aborted;
    }
  }
  co_return accepted;
}

}  // namespace velmora
