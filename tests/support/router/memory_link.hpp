#pragma once
// A phone link in memory for router tests: the test pushes the phone's messages and awaits what the
// router sends.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "common/errors.hpp"
#include "common/phone_link.hpp"

namespace velmora::testing {

class MemoryPhoneLink : public PhoneLink {
 public:
  using Channel = boost::asio::experimental::channel<void(boost::system::error_code, std::string)>;

  explicit MemoryPhoneLink(boost::asio::any_io_executor executor) : incoming_(executor, 1000), outgoing_(executor, 100000) {}

  boost::asio::awaitable<std::optional<std::string>> receive() override {
    namespace asio = boost::asio;
    auto [ec, text] = co_await incoming_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || ec == asio::experimental::error::channel_cancelled)
      throw boost::system::system_error(asio::error::operation_aborted);
    if (ec) co_return std::nullopt;  // the phone went away
    co_return text;
  }
  boost::asio::awaitable<void> send(std::string text) override {
    if (fail_sends) throw Failure(FailureKind::io, "phone connection lost");
    outgoing_.try_send(boost::system::error_code{}, std::move(text));
    co_return;
  }
  boost::asio::awaitable<void> close(int code, std::string reason) override {
    closed.emplace(code, std::move(reason));
    co_return;
  }

  void push(std::string text) { incoming_.try_send(boost::system::error_code{}, std::move(text)); }
  void push_json(const boost::json::value& message) { push(boost::json::serialize(message)); }
  // The phone went away.
  void end() { incoming_.close(); }
  // The next text the router sent to the phone.
  boost::asio::awaitable<std::string> next() {
    namespace asio = boost::asio;
    auto [ec, text] = co_await outgoing_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
    co_return text;
  }
  // The next message that is no notification (a reply or a forwarded response), parsed.
  boost::asio::awaitable<boost::json::object> next_response() {
    for (;;) {
      boost::json::object m = boost::json::parse(co_await next()).as_object();
      if (!m.contains("method")) co_return m;
    }
  }

  // Sends fail as on a lost connection.
  bool fail_sends = false;
  std::optional<std::pair<int, std::string>> closed;

 private:
  Channel incoming_;
  Channel outgoing_;
};

}  // namespace velmora::testing
