// The console server's limits: how many connections it handles at once, how slow clients are bounded
// without holding the loop others are served on, and how long its teardown waits for connections.
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "console/console_server.hpp"
#include "support/console/console_fixture.hpp"

namespace velmora::testing {
namespace {

// Idle connections renewed as fast as they are cut must not keep the owner out: at the cap a newcomer
// takes the slot of the oldest connection still without its request head.
TEST_F(ConsoleTest, AtTheCapANewcomerTakesTheSlotOfTheOldestConnectionWithoutAHead) {
  auto session = bootstrap();
  // Each of these holds a slot: its head never ends.
  std::vector<std::unique_ptr<RawConnection>> held;
  for (std::size_t i = 0; i < ConsoleServer::MAX_CONNECTIONS; ++i) {
    held.push_back(std::make_unique<RawConnection>(port()));
    held.back()->send("GET /api/status HTTP/1.0\r\n" + host_line() + "\r\n");
  }
  // Connections are accepted in order: each newcomer finds every slot taken, and the oldest goes.
  for (std::size_t i = 0; i < 3; ++i) {
    auto served = get("/api/status", session.auth());
    EXPECT_EQ(served.status, 200) << served.status_line;
    EXPECT_FALSE(held[i]->receive(std::chrono::seconds(5)).answered) << "closed without an answer";
  }
  EXPECT_LE(on_loop([&] { return console->server->connections(); }), ConsoleServer::MAX_CONNECTIONS);
}

// Sessions whose requests have come are not given up for a newcomer: it is answered busy, and the
// server closes it itself, even when its client keeps its side open.
TEST_F(ConsoleTest, ConnectionsOverTheCapWithEveryHeadInAreAnsweredBusy) {
  auto session = bootstrap();
  host.hold_actions();
  std::vector<std::unique_ptr<RawConnection>> busy_ones;
  for (std::size_t i = 0; i < ConsoleServer::MAX_CONNECTIONS; ++i) {
    busy_ones.push_back(std::make_unique<RawConnection>(port()));
    busy_ones.back()->send(raw_request("POST", "/api/pairings",
                                       {host_line(), origin_line(), "Content-Type: application/json",
                                        "Content-Length: 2", session.cookie_line(), session.csrf_line()},
                                       "{}"));
  }
  host.wait_held(static_cast<int>(ConsoleServer::MAX_CONNECTIONS));
  for (int i = 0; i < 3; ++i) {
    auto busy = get("/api/status", session.auth());
    ASSERT_TRUE(busy.answered);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.header("Connection"), "close");
    EXPECT_EQ(busy.body, "Server busy\n");
  }
  RawConnection open_client(port());
  open_client.send("GET /api/status HTTP/1.0\r\n" + host_line() + "\r\n\r\n");
  EXPECT_EQ(open_client.receive().status, 503);
  EXPECT_EQ(on_loop([&] { return console->server->connections(); }), ConsoleServer::MAX_CONNECTIONS);
}

TEST_F(ConsoleTest, ClientsDrippingTheirHeadsLoseTheirSlotsAtTheHeadDeadline) {
  auto session = bootstrap();
  // Drip-feeders in every slot, each sending a byte a second: every single read is quick, so only a
  // deadline for the head frees the slots.
  constexpr std::size_t DRIPPERS = ConsoleServer::MAX_CONNECTIONS;
  std::vector<std::unique_ptr<RawConnection>> drippers;
  for (std::size_t i = 0; i < DRIPPERS; ++i) {
    drippers.push_back(std::make_unique<RawConnection>(port()));
    drippers.back()->send("GET /api/status HTTP/1.0\r\n" + host_line() + "\r\nX-Drip: ");
  }
  const auto started = std::chrono::steady_clock::now();
  std::atomic<bool> done{false};
  std::vector<std::chrono::steady_clock::duration> cut_after(DRIPPERS, std::chrono::steady_clock::duration::max());
  std::atomic<std::size_t> cuts{0};  // the feeder's count; cut_after is read only once it has ended
  std::thread feeder([&] {
    std::vector<bool> cut(DRIPPERS, false);
    while (!done) {
      for (std::size_t i = 0; i < DRIPPERS; ++i) {
        if (cut[i]) continue;
        pollfd p{drippers[i]->fd(), POLLIN, 0};
        bool ended = ::poll(&p, 1, 0) != 0;  // closed: stop feeding it
        if (!ended) {
          try {
            drippers[i]->send("x");
          } catch (const std::exception&) {
            ended = true;
          }
        }
        if (ended) {
          cut[i] = true;
          cut_after[i] = std::chrono::steady_clock::now() - started;
          ++cuts;
        }
      }
      if (std::all_of(cut.begin(), cut.end(), [](bool c) { return c; })) break;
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
  // Cut at the head deadline, well before the request's, though they keep dripping; none answered.
  for (int i = 0; i < 100 && cuts < DRIPPERS; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop_feeding();
  for (std::size_t i = 0; i < DRIPPERS; ++i) {
    EXPECT_LT(cut_after[i], REQUEST_DEADLINE) << i;
    EXPECT_FALSE(drippers[i]->receive(std::chrono::seconds(5)).answered) << i;
  }
  EXPECT_EQ(get("/api/status", session.auth()).status, 200);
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
