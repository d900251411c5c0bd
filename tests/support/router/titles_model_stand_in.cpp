#include "support/router/titles_model_stand_in.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

namespace velmora::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace bj = boost::json;
using tcp = asio::ip::tcp;

struct TitleModelStandIn::State {
  explicit State(asio::any_io_executor executor) : acceptor(executor) {}
  tcp::acceptor acceptor;
  std::string answer;
  std::vector<std::string> requests;
};

namespace {

std::string event_stream(const std::string& answer) {
  bj::object text{{"type", "output_text"}, {"text", answer}};
  bj::array content;
  content.push_back(std::move(text));
  bj::object item{{"type", "message"}, {"role", "assistant"}, {"id", "msg_1"}};
  item["content"] = std::move(content);
  bj::object created{{"type", "response.created"}};
  created["response"] = bj::object{{"id", "resp_1"}};
  bj::object done{{"type", "response.output_item.done"}};
  done["item"] = std::move(item);
  bj::object usage{{"input_tokens", 1}, {"output_tokens", 1}, {"total_tokens", 2}};
  bj::object response{{"id", "resp_1"}};
  response["usage"] = std::move(usage);
  bj::object completed{{"type", "response.completed"}};
  completed["response"] = std::move(response);
  std::string out;
  for (const bj::object* event : {&created, &done, &completed})
    out += "event: " + std::string(event->at("type").as_string()) + "\ndata: " + bj::serialize(*event) + "\n\n";
  return out;
}

asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<TitleModelStandIn::State> state) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64u << 20);
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto request = parser.release();
    state->requests.push_back(request.body());
    http::response<http::string_body> response{http::status::ok, request.version()};
    if (request.method() == http::verb::post) {
      response.set(http::field::content_type, "text/event-stream");
      response.body() = event_stream(state->answer);
    } else {
      response.result(http::status::not_found);
    }
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    auto [write_error, m] = co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
    if (write_error || !response.keep_alive()) co_return;
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<TitleModelStandIn::State> state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(state->acceptor.get_executor(), serve(std::move(socket), state), asio::detached);
  }
}

}  // namespace

TitleModelStandIn::TitleModelStandIn(asio::any_io_executor executor, std::string answer)
    : state_(std::make_shared<State>(executor)) {
  state_->answer = std::move(answer);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  asio::co_spawn(executor, accept_loop(state_), asio::detached);
}

TitleModelStandIn::~TitleModelStandIn() {
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
}

unsigned short TitleModelStandIn::port() const { return state_->acceptor.local_endpoint().port(); }

const std::vector<std::string>& TitleModelStandIn::requests() const { return state_->requests; }

}  // namespace velmora::testing
