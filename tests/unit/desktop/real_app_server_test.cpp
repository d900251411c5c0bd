// Discovery and the client against the real desktop app server, when scripts/setup has installed it.
#include "support/desktop/real_app_server.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <iostream>

#include "desktop/app_server_client.hpp"
#include "desktop/desktop_discovery.hpp"
#include "support/desktop/scripted_app_server.hpp"
#include "paths/host_paths.hpp"
#include "platform/system.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

// Each step strips one level: the file name, then desktop, unit and tests. Moving this file to
// another depth needs a different number of steps.
const fs::path REPO_ROOT = fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path();

using testing::BuildHome;

TEST(RealAppServer, DiscoveryConfirmsItAndSeesAStartedThread) {
  auto program = testing::real_app_server_program(REPO_ROOT);
  // The skip returns from the test, so the program is dereferenced below only when it exists.
  if (!program) GTEST_SKIP() << "the desktop app server is not installed (scripts/setup)";

  BuildHome home;
  HostPaths paths = HostPaths::for_user(home.path());
  fs::create_directories(paths.base);
  testing::RealAppServer server(*program, home.path(), paths.desktop_socket());
  std::cout << "[ info ] app server ready after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(server.startup_time).count()
            << " ms; socket is " << (server.socket_was_symlink ? "a symbolic link" : "a plain socket") << "\n";

  // Without desktop.json the shared socket counts as it is, link or not.
  auto endpoints = discover(home.path());
  ASSERT_EQ(endpoints, (std::vector<Endpoint>{Endpoint{paths.desktop_socket()}}));

  asio::io_context io;
  ProbeResult first = testing::run_until_done(io, probe(endpoints[0]));
  ASSERT_EQ(first.error, std::nullopt);
  EXPECT_NE(first.version.find("(velmora-discovery; 2)"), std::string::npos) << first.version;
  // Starting from an empty set ties the single id found later to the thread started here.
  EXPECT_TRUE(first.loaded_thread_ids.empty());

  // The coroutine reaches its captures through the temporary closure, which lives until this full
  // expression ends. Since the loop runs the coroutine to its end inside the same expression, that
  // is long enough; keeping the awaitable and running it in a later statement would leave the
  // captures dangling.
  std::string thread_id = testing::run_until_done(io, [&]() -> asio::awaitable<std::string> {
    AppServerClient client(co_await asio::this_coro::executor);
    co_await client.open(paths.desktop_socket());
    co_await client.handshake("velmora-test", "1");
    bj::value started = co_await client.call("thread/start", bj::object{});
    co_await client.close();
    co_return std::string(started.at("thread").at("id").as_string());
  }());

  // A thread stays loaded after the connection that started it has gone.
  auto results = testing::run_until_done(io, probe_all(discover(home.path())));
  ProbeResult chosen = choose(results, thread_id);
  EXPECT_EQ(chosen.endpoint, Endpoint{paths.desktop_socket()});
  EXPECT_EQ(chosen.loaded_thread_ids, (std::set<std::string>{thread_id}));
  EXPECT_FALSE(chosen.version.empty());
}

}  // namespace
}  // namespace velmora
