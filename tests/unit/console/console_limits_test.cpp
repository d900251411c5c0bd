// The console server's limits: how many connections it handles at once, how slow clients are bounded
// without holding the loop others are served on, and how long its teardown waits for connections.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "console/console_server.hpp"
#include "support/console/console_fixture.hpp"

namespace velmora::testing {
namespace {

TEST_F(ConsoleTest, ConnectionsOverTheCapAreAnsweredBusyAndTheRestServed) {
  auto session = bootstrap();
  // Each of these holds a handler: its head never ends.
  std::vector<std::unique_ptr<RawConnection>> held;
  for (std::size_t i = 0; i < ConsoleServer::MAX_CONNECTIONS; ++i) {
    held.push_back(std::make_unique<RawConnection>(port()));
    held.back()->send("GET /api/status HTTP/1.0\r\n" + host_line() + "\r\n");
  }
  // Connections are accepted in order, so the next ones find every slot taken.
  for (int i = 0; i < 3; ++i) {
    auto busy = get("/api/status", session.auth());
    ASSERT_TRUE(busy.answered);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.header("Connection"), "close");
    EXPECT_EQ(busy.body, "Server busy\n");
  }
  // The server closes a refused connection itself, even one whose client keeps its side open.
  RawConnection open_client(port());
  open_client.send("GET /api/status HTTP/1.0\r\n" + host_line() + "\r\n\r\n");
  EXPECT_EQ(open_client.receive().status, 503);
  EXPECT_EQ(on_loop([&] { return console->server->connections(); }), ConsoleServer::MAX_CONNECTIONS);
  // A held connection that ends frees its slot; the held ones were never answered.
  held.front()->finish_sending();
  EXPECT_FALSE(held.front()->receive().answered);
  RawResponse served;
  for (int attempt = 0; attempt < 100 && served.status != 200; ++attempt) {
    served = get("/api/status", session.auth());
    if (served.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(served.status, 200) << served.status_line;
}

TEST_F(ConsoleTest, ClientsDrippingTheirRequestsLoseTheirSlotsAtTheRequestDeadline) {
  auto session = bootstrap();
  // More drip-feeders than slots, each sending a byte a second: every single read is quick, so only a
  // deadline for the whole request frees the slots.
  constexpr std::size_t DRIPPERS = ConsoleServer::MAX_CONNECTIONS + 8;
  std::vector<std::unique_ptr<RawConnection>> drippers;
  for (std::size_t i = 0; i < DRIPPERS; ++i) {
    drippers.push_back(std::make_unique<RawConnection>(port()));
    drippers.back()->send("GET /api/status HTTP/1.0\r\n" + host_line() + "\r\nX-Drip: ");
  }
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    std::vector<bool> cut(DRIPPERS, false);
    while (!done) {
      for (std::size_t i = 0; i < DRIPPERS; ++i) {
        if (cut[i]) continue;
        pollfd p{drippers[i]->fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) != 0) {  // closed (or answered busy): stop feeding it
          cut[i] = true;
          continue;
        }
        try {
          drippers[i]->send("x");
        } catch (const std::exception&) {
          cut[i] = true;
        }
      }
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  auto stop_feeding = [&] {
    done = true;
    if (feeder.joinable()) feeder.join();
  };
  struct Stop {
    decltype(stop_feeding)& stop;
    ~Stop() { stop(); }
  } stop{stop_feeding};

  // Connections are accepted in order: the owner's request finds every slot taken.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/api/status", session.auth()).status, 503);
  // Until the drippers' deadline passes, then the owner is served although they keep dripping.
  RawResponse served;
  while (served.status != 200 && std::chrono::steady_clock::now() - started < REQUEST_DEADLINE + std::chrono::seconds(10)) {
    served = get("/api/status", session.auth());
    if (served.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(served.status, 200) << served.status_line;
  stop_feeding();
  // Every dripper held its slot until cut, and none got an answer to its unfinished request.
  for (std::size_t i = 0; i < ConsoleServer::MAX_CONNECTIONS; ++i)
    EXPECT_FALSE(drippers[i]->receive(std::chrono::seconds(5)).answered) << i;
}

TEST_F(ConsoleTest, AClientDrippingItsRequestDoesNotHoldOthers) {
  auto session = bootstrap();
  // Its request arrives in pieces; between any two of them, other clients are served in full.
  const std::vector<std::string> pieces = {"G", "ET / HT", "TP/1.0\r", "\n" + host_line(), "\r\n", "\r\n"};
  RawConnection drip(port());
  for (const auto& piece : pieces) {
    drip.send(piece);
    EXPECT_EQ(get("/api/status", session.auth()).status, 200) << piece;
    EXPECT_EQ(get("/").status, 200) << piece;
  }
  auto page_answer = drip.receive();
  EXPECT_EQ(page_answer.status, 200);
  EXPECT_EQ(page_answer.body, TEST_PAGE);
}

TEST_F(ConsoleTest, TeardownCancelsAnActionInProgressAndEndsItFirst) {
  auto session = bootstrap();
  host.hold_actions();
  RawConnection waiting(port());
  waiting.send(raw_request("POST", "/api/pairings",
                           {host_line(), origin_line(), "Content-Type: application/json", "Content-Length: 2",
                            session.cookie_line(), session.csrf_line()},
                           "{}"));
  host.wait_held(1);
  console.reset();
  // The action ended before the console was gone, and its request got no answer.
  EXPECT_EQ(host.released(), 1);
  EXPECT_FALSE(waiting.receive().answered);
}

TEST_F(ConsoleTest, TeardownCutsAClientThatDripsItsRequest) {
  // One byte a second keeps every read alive; without a bound on the teardown, the service's end would
  // wait for the request's deadline.
  RawConnection drip(port());
  drip.send("GET /api/status HTTP/1.0\r\n");
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    for (int i = 0; i < 60 && !done; ++i) {
      pollfd p{drip.fd(), POLLIN, 0};
      if (::poll(&p, 1, 1000) != 0) break;  // cut (or answered): stop feeding
      try {
        drip.send("X");
      } catch (const std::exception&) {
        break;
      }
    }
  });
  // Connections are accepted in order: once a later request is answered, the drip one has a handler.
  EXPECT_TRUE(get("/").answered);
  const auto started = std::chrono::steady_clock::now();
  console.reset();
  const auto took = std::chrono::steady_clock::now() - started;
  done = true;
  feeder.join();
  // The grace period plus the time to cut, far below the feeder's minute.
  EXPECT_GE(took, ConsoleServer::TEARDOWN_GRACE - std::chrono::milliseconds(100));
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_FALSE(drip.receive(std::chrono::seconds(5)).answered);
}

}  // namespace
}  // namespace velmora::testing
