// The router's handling of what a phone sends after decryption: the envelope, the method filter, the
// settings filter, local methods and every reply form, with a scripted desktop behind it that answers
// each forwarded request. Input: the phone's messages, one per line. Every message the router sends to
// the phone must be a JSON object, and every session must end once the phone has gone.
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "router/router.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "paths/host_paths.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace bj = boost::json;
namespace fs = std::filesystem;
using velmora::PhoneLink;
using Socket = asio::local::stream_protocol::socket;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A phone in memory: hands out the input's messages, then goes away.
class ScriptedPhone : public PhoneLink {
 public:
  explicit ScriptedPhone(std::deque<std::string> messages) : messages_(std::move(messages)) {}
  asio::awaitable<std::optional<std::string>> receive() override {
    if (messages_.empty()) co_return std::nullopt;
    std::string text = std::move(messages_.front());
    messages_.pop_front();
    co_return text;
  }
  asio::awaitable<void> send(std::string text) override {
    bj::value sent;
    try {
      sent = velmora::json::parse(text);
    } catch (const velmora::Failure&) {
      std::abort();  // the router sent the phone something that is not JSON
    }
    if (!sent.is_object()) std::abort();
    co_return;
  }
  asio::awaitable<void> close(int code, std::string reason) override {
    if (code != velmora::DESKTOP_NOT_READY_CODE) std::abort();
    co_return;
  }

 private:
  std::deque<std::string> messages_;
};

// The desktop's answer to a forwarded request: a plausible result for the methods whose results the
// router looks into, an error for some, an empty object otherwise.
bj::object answer(const bj::object& request) {
  bj::object reply{{"id", request.at("id")}};
  std::string_view method;
  if (const bj::value* m = request.if_contains("method"); m && m->is_string()) method = m->get_string();
  if (method == "turn/start")
    reply["result"] = bj::parse(R"({"turn":{"id":"turn-1","status":"inProgress"}})");
  else if (method == "thread/start")
    reply["result"] = bj::parse(R"({"thread":{"id":"thread-1","cwd":"/tmp"}})");
  else if (method == "thread/archive")
    reply["error"] = bj::parse(R"({"code":-32600,"message":"no such thread"})");
  else
    reply["result"] = bj::object{};
  return reply;
}

asio::awaitable<void> serve(Socket socket) {
  websocket::stream<Socket> ws(std::move(socket));
  auto [accept_error] = co_await ws.async_accept(use_tuple);
  if (accept_error) co_return;
  ws.text(true);
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    if (ec) co_return;
    bj::error_code parse_error;
    bj::value message = bj::parse(beast::buffers_to_string(buffer.cdata()), parse_error);
    if (parse_error) std::abort();  // the router forwarded something that is not JSON
    const bj::object* o = message.if_object();
    if (!o) std::abort();
    if (!o->contains("id") || !o->contains("method")) continue;  // a notification or an answer
    std::string text = bj::serialize(answer(*o));
    auto [write_error, written] = co_await ws.async_write(asio::buffer(text), use_tuple);
    if (write_error) co_return;
  }
}

asio::awaitable<void> listen(asio::local::stream_protocol::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

struct World {
  World() {
    char folder_template[] = "/tmp/velmora-fuzz-XXXXXX";
    folder = ::mkdtemp(folder_template);
    socket = folder / "d.sock";
    acceptor.emplace(io, asio::local::stream_protocol::endpoint(socket.string()));
    asio::co_spawn(io, listen(*acceptor), asio::detached);
    velmora::TitleTimings timings;
    timings.job_limit = std::chrono::milliseconds(200);
    timings.cleanup_limit = std::chrono::milliseconds(50);
    timings.empty_history_waits = {std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                                   std::chrono::milliseconds(1)};
    titles.emplace(io.get_executor(), timings, [](std::string_view) {});
    services.emplace(velmora::BridgeServices{pool.get_executor(), *titles,
                                             velmora::HostPaths::for_user(folder / "home")});
  }

  asio::io_context io;
  asio::thread_pool pool{1};
  fs::path folder;
  fs::path socket;
  std::optional<asio::local::stream_protocol::acceptor> acceptor;
  std::optional<velmora::ThreadTitles> titles;
  std::optional<velmora::BridgeServices> services;
};

World& world() {
  static World* w = new World();  // lives for the whole run
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  std::deque<std::string> messages;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty() && messages.size() < 64) {
    std::size_t end = in.find('\n');
    messages.emplace_back(in.substr(0, end));
    in.remove_prefix(end == std::string_view::npos ? in.size() : end + 1);
  }
  ScriptedPhone phone(std::move(messages));
  bool done = false;
  asio::co_spawn(w.io, velmora::handle_phone(phone, w.socket, *w.services),
                 [&](std::exception_ptr error) {
                   done = true;
                   if (!error) return;
                   try {
                     std::rethrow_exception(error);
                   } catch (const velmora::Failure&) {
                     // The session failed with a stated reason (a message that is not an object, ...).
                   } catch (const velmora::Refusal&) {
                   }
                 });
  w.io.restart();
  while (!done || w.titles->active() > 0) w.io.run_one();
  return 0;
}
