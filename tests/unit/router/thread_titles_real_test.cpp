// A title job against the real desktop app server (when scripts/setup has installed it), whose model
// provider is a stand-in on loopback that always answers with the same JSON title.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <fstream>

#include "router/thread_titles.hpp"
#include "desktop/app_server_client.hpp"
#include "platform/system.hpp"
#include "support/router/titles_model_stand_in.hpp"
#include "support/desktop/real_app_server.hpp"
#include "support/desktop/scripted_app_server.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

const fs::path REPO_ROOT = fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path();

using testing::BuildHome;

TEST(RealAppServerTitles, FirstTurnGetsItsGeneratedTitle) {
  auto program = testing::real_app_server_program(REPO_ROOT);
  if (!program) GTEST_SKIP() << "the desktop app server is not installed (scripts/setup)";

  asio::io_context io;
  testing::TitleModelStandIn model(io.get_executor(), R"({"title": "  Sorting lists  "})");
  BuildHome home;
  fs::create_directories(home.path() / ".codex");
  {
    std::ofstream config(home.path() / ".codex" / "config.toml");
    config << "model = \"stand-in-model\"\nmodel_provider = \"standin\"\napproval_policy = \"never\"\n\n"
           << "[model_providers.standin]\nname = \"standin\"\nbase_url = \"http://127.0.0.1:" << model.port()
           << "/v1\"\nwire_api = \"responses\"\nrequires_openai_auth = false\n";
  }
  fs::path socket = home.path() / "d.sock";
  testing::RealAppServer server(*program, home.path(), socket);

  // The phone's side: a thread and its first turn, run to completion.
  const std::string text = "How do I sort a list in Python?";
  // Named pieces instead of a structured binding: clang 14 cannot capture one in the lambdas below.
  const auto ids = testing::run_until_done(
      io, [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
        AppServerClient client(co_await asio::this_coro::executor);
        co_await client.open(socket);
        co_await client.handshake("velmora-test", "1");
        bj::value started = co_await client.call("thread/start", bj::object{});
        std::string thread(started.at("thread").at("id").as_string());
        bj::object item{{"type", "text"}, {"text", text}};
        bj::array input;
        input.push_back(std::move(item));
        bj::object params{{"threadId", thread}};
        params["input"] = std::move(input);
        bj::value turn = co_await client.call("turn/start", std::move(params));
        std::string turn_id(turn.at("turn").at("id").as_string());
        for (;;) {
          bj::value message = co_await client.receive();
          const bj::object& m = message.as_object();
          if (m.contains("method") && m.at("method") == "turn/completed") break;
        }
        co_await client.close();
        co_return std::make_pair(thread, turn_id);
      }());
  const std::string& thread_id = ids.first;
  const std::string& turn_id = ids.second;

  std::vector<std::string> warnings;
  TitleTimings timings;
  ThreadTitles titles(io.get_executor(), timings, [&](std::string_view line) { warnings.emplace_back(line); });
  testing::run_until_done(io, [&]() -> asio::awaitable<bool> {
    co_await titles.run(socket, thread_id, turn_id, text);
    co_return true;
  }());
  EXPECT_TRUE(warnings.empty()) << warnings.front();

  std::string name = testing::run_until_done(io, [&]() -> asio::awaitable<std::string> {
    AppServerClient client(co_await asio::this_coro::executor);
    co_await client.open(socket);
    co_await client.handshake("velmora-test", "1");
    bj::object params{{"threadId", thread_id}, {"includeTurns", false}};
    bj::value read = co_await client.call("thread/read", std::move(params));
    co_await client.close();
    const bj::value& n = read.at("thread").at("name");
    co_return n.is_string() ? std::string(n.get_string()) : std::string("(none)");
  }());
  EXPECT_EQ(name, "Sorting lists");
  // The generation turn reached the model with its own instructions and the title schema.
  bool generation_seen = false;
  for (const auto& body : model.requests())
    if (body.find("Generate a short descriptive conversation title") != std::string::npos &&
        body.find("\"title\"") != std::string::npos)
      generation_seen = true;
  EXPECT_TRUE(generation_seen);
}

}  // namespace
}  // namespace velmora
