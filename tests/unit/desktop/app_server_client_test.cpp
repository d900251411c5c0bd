/*
 * Drives AppServerClient over a local socket against a scripted server that lives on the same
 * io_context. Each test gives the server a coroutine saying what to expect and send, then runs a
 * client coroutine until it is done; both sides advance on one thread, so the data they share
 * needs no locks. A test that checks what the server saw last has to restart the loop and run it
 * further, since the client may finish first. The closing tests cover with_timeout and
 * is_response_to without a server.
 */
#include "desktop/app_server_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>

#include "support/desktop/scripted_app_server.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using testing::ScriptedAppServer;
using testing::ScriptedConnection;
using namespace std::chrono_literals;

class AppServerClientTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(asio::awaitable<T> op) {
    return testing::run_until_done(io, std::move(op));
  }

  // Opens a client with `options` on the test socket and runs `body` on it; the Failure it ends with,
  // if any.
  std::optional<Failure> failure_of(AppServerOptions options,
                                    std::function<asio::awaitable<void>(AppServerClient&)> body) {
    try {
      // The coroutine refers to the closure's captures, which stay alive because run() blocks
      // until it has finished, within this same expression. The returned bool only gives run() a
      // value to hand back.
      run([&]() -> asio::awaitable<bool> {
        auto executor = co_await asio::this_coro::executor;
        AppServerClient client(executor, options);
        co_await client.open(socket);
        co_await body(client);
        co_return true;
      }());
    } catch (const Failure& failure) {
      // Only a Failure becomes a result; an exception of another type leaves this helper and fails
      // the test.
      return failure;
    }
    return std::nullopt;
  }

  asio::io_context io;
  testing::TempFolder folder;
  // Built from `folder`, so it has to be declared after it.
  std::filesystem::path socket = folder.path() / "s.sock";
};

bj::object parse_object(const std::string& text) { return bj::parse(text).as_object(); }

TEST_F(AppServerClientTest, RequestSkipsNotificationsServerRequestsAndOtherIds) {
  ScriptedAppServer server(io.get_executor(), socket, [](ScriptedConnection& c) -> asio::awaitable<void> {
    bj::object request = co_await c.expect("thread/read");
    // (Messages are built outside co_await expressions: g++ 12 rejects initializer lists inside them.)
    bj::value notification = bj::parse(R"({"method": "thread/status/changed", "params": {}})");
    co_await c.send(notification);
    // A server request that happens to carry the same id is not the response.
    bj::object server_request = bj::parse(R"({"method": "item/tool/requestUserInput", "params": {}})").as_object();
    // With equal ids, only the presence of "method" tells this server request from the response; a
    // client that matched on the id alone would stop here, one message too early.
    server_request["id"] = request["id"];
    co_await c.send(server_request);
    bj::value other_response = bj::parse(R"({"id": 99, "result": {}})");
    co_await c.send(other_response);
    bj::value result = bj::parse(R"({"thread": {"name": "x"}})");
    co_await c.reply(request["id"], result);
  });

  std::vector<std::string> skipped;
  bj::object response = run([&]() -> asio::awaitable<bj::object> {
    AppServerClient client(co_await asio::this_coro::executor);
    co_await client.open(socket);
    bj::object params{{"threadId", "t"}, {"includeTurns", false}};
    // The observer gets each message that is not the awaited response, in order of arrival. It is
    // a named variable so that it outlives the request that calls it.
    AppServerClient::Observer observe = [&](const bj::object& other) -> asio::awaitable<void> {
      skipped.push_back(bj::serialize(other));
      co_return;
    };
    co_return co_await client.request("thread/read", std::move(params), observe);
  }());

  // request() returns the whole envelope, so the test goes through "result" itself, whereas call()
  // returns only what is inside it.
  EXPECT_EQ(response.at("result").at("thread").at("name"), "x");
  ASSERT_EQ(skipped.size(), 3u);
  EXPECT_NE(skipped[0].find("thread/status/changed"), std::string::npos);
  EXPECT_NE(skipped[1].find("requestUserInput"), std::string::npos);
  EXPECT_NE(skipped[2].find("99"), std::string::npos);
}

TEST_F(AppServerClientTest, IdsCountFromOnePerConnectionAndNotificationsCarryNone) {
  ScriptedAppServer server(io.get_executor(), socket, [](ScriptedConnection& c) -> asio::awaitable<void> {
    // The loop has no exit of its own; it goes on until receive() throws or the coroutine is
    // destroyed. Replies go only to messages with an id, as a notification expects none.
    for (;;) {
      bj::value message = co_await c.receive();
      if (const bj::value* id = message.as_object().if_contains("id")) co_await c.reply(*id, bj::object{});
    }
  });
  auto session = [&]() -> asio::awaitable<bool> {
    AppServerClient client(co_await asio::this_coro::executor);
    co_await client.open(socket);
    co_await client.request("a", bj::object{});
    co_await client.notify("n");
    bj::value params = bj::parse(R"({"k": 1})");
    co_await client.notify("p", params);
    // A null argument is still sent as "params": null, unlike notify("n") above, which leaves the
    // key out.
    co_await client.request("b", nullptr);
    co_await client.close();
    co_return true;
  };
  run(session());
  run(session());

  const auto& got = server.received();
  ASSERT_EQ(got.size(), 8u);
  for (int connection = 0; connection < 2; ++connection) {
    // Each connection sends four messages, so the second one starts at index 4, and its ids begin
    // again at 1. The notifications in between use up no id, which is why "b" has id 2.
    const std::string* m = &got[connection * 4];
    EXPECT_EQ(parse_object(m[0]), (bj::object{{"id", 1}, {"method", "a"}, {"params", bj::object{}}}));
    EXPECT_EQ(parse_object(m[1]), (bj::object{{"method", "n"}}));
    EXPECT_EQ(parse_object(m[2]), (bj::object{{"method", "p"}, {"params", bj::object{{"k", 1}}}}));
    EXPECT_EQ(parse_object(m[3]), (bj::object{{"id", 2}, {"method", "b"}, {"params", nullptr}}));
  }
}

TEST_F(AppServerClientTest, HandshakeSendsClientInfoThenInitialized) {
  ScriptedAppServer server(io.get_executor(), socket, [](ScriptedConnection& c) -> asio::awaitable<void> {
    bj::object init = co_await c.expect("initialize");
    EXPECT_EQ(init["params"],
              bj::parse(R"({"clientInfo": {"name": "velmora-title", "version": "1"}, "capabilities": {"experimentalApi": true}})"));
    bj::value result = bj::parse(R"({"userAgent": "ua"})");
    co_await c.reply(init["id"], result);
    bj::object initialized = co_await c.expect("initialized");
    EXPECT_FALSE(initialized.contains("id"));
  });
  bj::object result = run([&]() -> asio::awaitable<bj::object> {
    AppServerClient client(co_await asio::this_coro::executor);
    co_await client.open(socket);
    auto r = co_await client.handshake("velmora-title", "1");
    co_await client.close();
    co_return r;
  }());
  EXPECT_EQ(result.at("userAgent"), "ua");
  // The loop was stopped when the client finished, perhaps before the server had read
  // "initialized". Without restart() the next run_one_for would return 0 at once. The 5 s bound
  // each single step, so a message that never comes ends the wait and the check below fails.
  io.restart();
  while (server.received().size() < 2 && io.run_one_for(5s)) {
  }
  EXPECT_EQ(server.received().size(), 2u);
}

TEST_F(AppServerClientTest, CallTurnsAnErrorReplyIntoARejection) {
  ScriptedAppServer server(io.get_executor(), socket, [](ScriptedConnection& c) -> asio::awaitable<void> {
    bj::object request = co_await c.expect("thread/read");
    co_await c.reply_error(request["id"], -32600, "rollout at x is empty");
  });
  auto failure = failure_of({}, [](AppServerClient& client) -> asio::awaitable<void> {
    co_await client.call("thread/read", bj::object{});
  });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), FailureKind::protocol);
  // The text joins the method name and the server's message; the numeric error code does not
  // appear in it.
  EXPECT_STREQ(failure->what(), "Desktop RPC rejected thread/read: rollout at x is empty");
}

TEST_F(AppServerClientTest, CloseRunsTheClosingHandshake) {
  ScriptedAppServer server(io.get_executor(), socket, [](ScriptedConnection&) -> asio::awaitable<void> { co_return; });
  run([&]() -> asio::awaitable<bool> {
    AppServerClient client(co_await asio::this_coro::executor);
    co_await client.open(socket);
    co_await client.close();
    co_return !client.is_open();
  }());
  io.restart();
  // close() may return before the server's coroutine has counted its side of the handshake, so the
  // loop runs on until it has.
  while (server.clean_closes() == 0 && io.run_one_for(5s)) {
  }
  EXPECT_EQ(server.clean_closes(), 1);
}

TEST_F(AppServerClientTest, ReceiveCutByItsBoundLeavesTheConnectionUsable) {
  // The desktop answers only the second request. The first wait runs out, yet the second request goes
  // out, its answer arrives (the first answer's late arrival included) and the close is clean.
  ScriptedAppServer server(io.get_executor(), socket, [](ScriptedConnection& c) -> asio::awaitable<void> {
    bj::object first = co_await c.expect("slow");
    bj::object second = co_await c.expect("fast");
    // Answering in reverse order leaves the first reply unread when call("fast") returns, so it is
    // still there for the plain receive() that follows.
    co_await c.reply(second.at("id"), bj::value("second"));
    co_await c.reply(first.at("id"), bj::value("first, late"));
  });
  AppServerOptions options;
  options.receive_timeout = 50ms;
  std::vector<std::string> seen;
  auto failure = failure_of(options, [&](AppServerClient& client) -> asio::awaitable<void> {
    try {
      co_await client.call("slow", bj::object{});
      ADD_FAILURE() << "no timeout";
    } catch (const Failure& f) {
      seen.push_back(std::string(to_string(f.kind())));
    }
    // The same 50 ms bound applies here, but the answer now comes at once. The call works only if
    // the earlier time-out neither closed the socket nor lost the place in the stream.
    bj::value result = co_await client.call("fast", bj::object{});
    seen.push_back(bj::serialize(result));
    bj::value late = co_await client.receive();
    seen.push_back(bj::serialize(late.at("result")));
    co_await client.close();
  });
  // The message is evaluated only when the check fails, that is when `failure` holds a value, so
  // the arrow is valid there.
  EXPECT_FALSE(failure) << failure->what();
  EXPECT_EQ(seen, (std::vector<std::string>{"timeout", R"("second")", R"("first, late")"}));
  io.restart();
  while (server.clean_closes() == 0 && io.run_one_for(5s)) {
  }
  EXPECT_EQ(server.clean_closes(), 1);
}

TEST_F(AppServerClientTest, MessagesQueuedBehindACutReceiveArriveInOrder) {
  // After a receive cut by its bound, the desktop sends more than the client reads ahead: the reader
  // waits for room and every message still arrives, in order.
  ScriptedAppServer server(io.get_executor(), socket, [](ScriptedConnection& c) -> asio::awaitable<void> {
    co_await c.expect("go");
    for (int i = 0; i < 6; ++i) {
      bj::object note;
      note["method"] = "n";
      note["params"] = i;
      co_await c.send(note);
    }
    co_await c.hold();
  });
  AppServerOptions options;
  options.receive_timeout = 50ms;
  std::vector<std::string> seen;
  auto failure = failure_of(options, [&](AppServerClient& client) -> asio::awaitable<void> {
    try {
      co_await client.receive();
    } catch (const Failure& f) {
      seen.push_back(std::string(to_string(f.kind())));
    }
    // Sent only after the time-out, so that all six messages arrive after a receive has been cut.
    co_await client.notify("go");
    for (int i = 0; i < 6; ++i) seen.push_back(bj::serialize((co_await client.receive()).at("params")));
    co_await client.close();
  });
  EXPECT_FALSE(failure) << failure->what();
  EXPECT_EQ(seen, (std::vector<std::string>{"timeout", "0", "1", "2", "3", "4", "5"}));
}

// One row of the failure table. The two cases that fail during the handshake have no script, since
// the client never gets past open().
struct FailureCase {
  const char* name;
  ScriptedAppServer::Mode mode;
  ScriptedAppServer::Script script;
  AppServerOptions options;
  FailureKind kind;
  std::string message;  // exact text when not empty
};

// Starts from the default options and lets a case change the one field it is about, so that a
// table row can hold it inline.
AppServerOptions with(std::function<void(AppServerOptions&)> change) {
  AppServerOptions options;
  change(options);
  return options;
}

// Takes `text` by value so that the coroutine keeps its own copy: the lambdas in the table return
// before it first runs, and a reference to their temporary string would dangle.
asio::awaitable<void> answer_with(ScriptedConnection& c, std::string text) {
  co_await c.expect("m");
  co_await c.send_text(text);
}

TEST_F(AppServerClientTest, FailuresHaveTheirKinds) {
  using Mode = ScriptedAppServer::Mode;
  // Each row should fail for one reason only. The "too large" text, for example, is 200 blanks and
  // "{}", valid JSON of 202 bytes, and breaks nothing but the limit of 100.
  const std::vector<FailureCase> cases = {
      {"handshake rejected", Mode::reject, nullptr, {}, FailureKind::protocol, ""},
      {"handshake never answered", Mode::silent, nullptr, with([](auto& o) { o.open_timeout = 50ms; }), FailureKind::timeout, ""},
      {"response never comes", Mode::websocket, [](ScriptedConnection& c) { return c.hold(); },
       with([](auto& o) { o.receive_timeout = 50ms; }), FailureKind::timeout, ""},
      {"not JSON", Mode::websocket, [](ScriptedConnection& c) { return answer_with(c, "{nope"); }, {}, FailureKind::protocol, ""},
      {"not an object", Mode::websocket, [](ScriptedConnection& c) { return answer_with(c, "[1, 2]"); }, {}, FailureKind::protocol,
       "Invalid RPC envelope"},
      {"too large", Mode::websocket, [](ScriptedConnection& c) { return answer_with(c, std::string(200, ' ') + "{}"); },
       with([](auto& o) { o.read_message_max = 100; }), FailureKind::protocol, ""},
      {"closed by the server", Mode::websocket,
       [](ScriptedConnection& c) -> asio::awaitable<void> {
         co_await c.expect("m");
         co_await c.close();
       },
       {}, FailureKind::protocol, ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    ScriptedAppServer server(io.get_executor(), socket, test.script, test.mode);
    auto failure = failure_of(test.options, [](AppServerClient& client) -> asio::awaitable<void> {
      co_await client.request("m", bj::object{});
    });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), test.kind) << failure->what();
    if (!test.message.empty()) {
      EXPECT_EQ(failure->what(), test.message);
    }
  }
}

TEST_F(AppServerClientTest, MissingSocketIsAnIoFailure) {
  // No server is created, so the socket path does not exist: open() fails with ENOENT and the
  // empty body never runs.
  auto failure = failure_of({}, [](AppServerClient&) -> asio::awaitable<void> { co_return; });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), FailureKind::io);
  EXPECT_EQ(failure->code(), ENOENT);
}

TEST_F(AppServerClientTest, CancellationPassesAsOperationAborted) {
  asio::cancellation_signal cancel;
  ScriptedAppServer server(io.get_executor(), socket, [&](ScriptedConnection& c) -> asio::awaitable<void> {
    co_await c.expect("m");
    // The request has reached the server by now and is not answered, so the client is cancelled
    // while it waits for a response. Coroutines started by co_spawn react by default to terminal
    // cancellation only.
    cancel.emit(asio::cancellation_type::terminal);
    co_await c.hold();
  });
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        AppServerClient client(co_await asio::this_coro::executor);
        co_await client.open(socket);
        co_await client.request("m", bj::object{});
      },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
        error = e;
        done = true;
        // The script is still in hold(), so the loop is stopped by hand instead of being left to
        // run out of work.
        io.stop();
      }));
  io.run();
  ASSERT_TRUE(done);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    // The cancellation has to come out as Asio's own error; a Failure would land in the last
    // handler.
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  } catch (...) {
    ADD_FAILURE() << "cancellation became another failure";
  }
}

TEST(WithTimeout, PassesAFailureWithoutWaitingForTheBound) {
  asio::io_context io;
  auto failing = []() -> asio::awaitable<int> {
    // The co_return after the throw is never reached, but it makes the lambda a coroutine. Without
    // it the exception would be thrown by the call itself, before with_timeout had started.
    throw Failure(FailureKind::io, "broken");
    co_return 0;
  };
  try {
    testing::run_until_done(io, with_timeout(failing(), std::chrono::hours(1), "late"));
    ADD_FAILURE() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), FailureKind::io);
  }
}

TEST(WithTimeout, GivesTheResultOrTheTimeout) {
  asio::io_context io;
  auto after = [](std::chrono::milliseconds delay) -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    co_return 7;
  };
  EXPECT_EQ(testing::run_until_done(io, with_timeout(after(0ms), std::chrono::hours(1), "late")), 7);
  try {
    // The work would take an hour, so the test ends soon only if the bound really cuts it; the
    // third argument becomes the text of the failure.
    testing::run_until_done(io, with_timeout(after(std::chrono::hours(1)), 10ms, "late"));
    ADD_FAILURE() << "no time-out";
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), FailureKind::timeout);
    EXPECT_STREQ(f.what(), "late");
  }
}

TEST(IsResponseTo, MatchesNumericIdsOfResponsesOnly) {
  EXPECT_TRUE(is_response_to(bj::object{{"id", 3}, {"result", bj::object{}}}, 3));
  // An id written as 3.0 equals 3, but the string "3" does not, and a message with a "method" is
  // never a response even if its id fits.
  EXPECT_TRUE(is_response_to(bj::object{{"id", 3.0}, {"error", bj::object{}}}, 3));
  EXPECT_FALSE(is_response_to(bj::object{{"id", "3"}, {"result", bj::object{}}}, 3));
  EXPECT_FALSE(is_response_to(bj::object{{"id", 3}, {"method", "x"}}, 3));
  EXPECT_FALSE(is_response_to(bj::object{{"result", bj::object{}}}, 3));
}

}  // namespace
}  // namespace velmora
