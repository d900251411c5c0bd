// The phone session router against the scripted desktop stand-in and the real desktop app server, with
// an in-memory phone link; and the job helpers it runs on.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <atomic>
#include <fstream>
#include <future>
#include <regex>

#include "async/jobs.hpp"
#include "router/router.hpp"
#include "router/file_links.hpp"
#include "support/router/memory_link.hpp"
#include "support/desktop/real_app_server.hpp"
#include "support/desktop/scripted_app_server.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScriptedAppServer;
using testing::MemoryPhoneLink;
using testing::ScriptedConnection;

const fs::path REPO_ROOT = fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path();

using TextChannel = asio::experimental::channel<void(boost::system::error_code, std::string)>;

// One session on the test's loop, with a worker pool and a title table of its own.
class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest()
      : titles(io.get_executor(), TitleTimings{}, [this](std::string_view line) { warnings.emplace_back(line); }),
        services{pool.get_executor(), titles, HostPaths::for_user(folder.path() / "home")} {}

  ~BridgeTest() override {
    pool.join();
  }

  void start(std::optional<fs::path> endpoint) {
    asio::co_spawn(io, handle_phone(link, std::move(endpoint), services, files), [this](std::exception_ptr e) {
      finished = true;
      outcome = e;
    });
  }
  void start() { start(socket); }

  // Drives the test's side of the conversation, then runs the loop until the session has ended.
  void drive(std::function<asio::awaitable<void>()> driver) {
    testing::run_until_done(io, [&]() -> asio::awaitable<bool> {
      co_await driver();
      co_return true;
    }());
  }
  void finish() {
    io.restart();
    while (!finished) io.run_one();
  }
  // The failure the session ended with (the test fails when it ended without one).
  Failure session_failure() {
    finish();
    if (!outcome) {
      ADD_FAILURE() << "the session ended without a failure";
      return Failure(FailureKind::io, "none");
    }
    try {
      std::rethrow_exception(outcome);
    } catch (const Failure& f) {
      return f;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "unexpected failure " << e.what();
    }
    return Failure(FailureKind::io, "other");
  }
  std::vector<bj::object> received(const ScriptedAppServer& server) {
    std::vector<bj::object> out;
    for (const auto& text : server.received()) out.push_back(bj::parse(text).as_object());
    return out;
  }

  asio::io_context io;
  asio::thread_pool pool{2};
  testing::TempFolder folder;
  fs::path socket = folder.path() / "d.sock";
  std::vector<std::string> warnings;
  ThreadTitles titles;
  BridgeServices services;
  SessionFiles files;
  MemoryPhoneLink link{io.get_executor()};
  bool finished = false;
  std::exception_ptr outcome;
};

// A desktop that answers every request with `{"echo": <its params>}` and ignores everything else.
ScriptedAppServer::Script echo_desktop() {
  return [](ScriptedConnection& c) -> asio::awaitable<void> {
    for (;;) {
      bj::value m = co_await c.receive();
      const bj::object& o = m.as_object();
      if (o.contains("id") && o.contains("method")) {
        bj::object result{{"echo", o.contains("params") ? o.at("params") : bj::value()}};
        co_await c.reply(o.at("id"), std::move(result));
      }
    }
  };
}

// ---- phone input ----

TEST_F(BridgeTest, PhoneRequestsAreRefusedFilteredOrForwarded) {
  ScriptedAppServer server(io.get_executor(), socket, echo_desktop());
  start();
  struct Case {
    std::string request;
    std::string reply;  // the exact reply; empty when the request is forwarded unchanged
  };
  const std::vector<Case> cases = {
      {R"({"id":7,"method":"mobile/projects/remove","params":{"projectId":"p"}})",
       R"({"id":7,"result":{"status":"error","message":"延迟移除已停用；即时桌面同步入口尚未打通"}})"},
      {R"({"id":"x","method":"mobile/files/unknown"})",
       R"({"id":"x","error":{"code":-32601,"message":"Unsupported mobile operation"}})"},
      {R"({"id":8,"method":"config/read","params":{}})",
       R"({"id":8,"error":{"code":-32601,"message":"Unsupported mobile operation"}})"},
      {R"({"method":"mobile/nothing"})", R"({"id":null,"error":{"code":-32601,"message":"Unsupported mobile operation"}})"},
      {R"({"id":9,"method":42})", R"({"id":9,"error":{"code":-32601,"message":"Unsupported mobile operation"}})"},
      {R"({"id":10,"method":"thread/settings/update","params":{"threadId":"t","approvalPolicy":"never"}})",
       R"({"id":10,"error":{"code":-32602,"message":"Only model, reasoning effort and service tier may be updated"}})"},
      {R"({"id":11,"method":"thread/settings/update","params":["model"]})",
       R"({"id":11,"error":{"code":-32602,"message":"Only model, reasoning effort and service tier may be updated"}})"},
      {R"({"id":12,"method":"thread/settings/update"})",
       R"({"id":12,"error":{"code":-32602,"message":"Only model, reasoning effort and service tier may be updated"}})"},
      {R"({"id":13, "method":"thread/settings/update","params":{"threadId":"t","model":"m","effort":"low","serviceTier":"x"}})", ""},
      {R"({"id":14,"method":"thread/settings/update","params":{}})", ""},
      {R"({"id":15,"method":"thread/start","params":{"projectId":"proj-1","cwd":""}})", ""},
      {R"({"id":16,"method":"thread/start","params":{"cwd":"/somewhere"}})", ""},
      {R"({"id":17,"method":"model/list"})", ""},
      {R"({"id":3,"result":{"decision":"accept"}})", ""},
      {R"({"id":"a","error":{"code":1,"message":"no"}})", ""},
  };
  drive([&]() -> asio::awaitable<void> {
    std::size_t forwarded = 0;
    for (const auto& c : cases) {
      link.push(c.request);
      if (!c.reply.empty()) {
        EXPECT_EQ(co_await link.next(), c.reply) << c.request;
        continue;
      }
      ++forwarded;
      bj::object request = bj::parse(c.request).as_object();
      if (request.contains("method")) {
        bj::object answer = co_await link.next_response();
        EXPECT_EQ(answer.at("id"), request.at("id")) << c.request;
        EXPECT_TRUE(answer.contains("result")) << c.request;
      } else {
        // Answers to desktop requests get no answer: follow them with a request that does.
        link.push(R"({"id":99,"method":"model/list"})");
        EXPECT_EQ((co_await link.next_response()).at("id"), 99);
        ++forwarded;
      }
      // The desktop saw the phone's very text.
      const auto& seen = server.received();
      EXPECT_EQ(seen.size(), forwarded);
      if (seen.size() != forwarded) co_return;
      EXPECT_EQ(seen.at(forwarded - (request.contains("method") ? 1 : 2)), c.request);
    }
    link.end();
  });
  finish();
  EXPECT_FALSE(outcome);
}

TEST_F(BridgeTest, ThreadStartWithoutAFolderGetsAPhoneChatFolder) {
  ScriptedAppServer server(io.get_executor(), socket, echo_desktop());
  start();
  const std::vector<std::string> requests = {
      R"({"id":1,"method":"thread/start","params":{"cwd":"","model":"m","runtimeWorkspaceRoots":["/x"]}})",
      R"({"id":2,"method":"thread/start"})",
      R"({"id":3,"method":"thread/start","params":null})",
      R"({"id":4,"method":"thread/start","params":{"projectId":null,"cwd":null}})",
  };
  std::regex folder_name("[0-9a-f]{32}");
  std::set<std::string> folders;
  drive([&]() -> asio::awaitable<void> {
    for (const auto& r : requests) {
      link.push(r);
      bj::object answer = co_await link.next_response();
      const bj::object& params = answer.at("result").at("echo").as_object();
      std::string cwd(params.at("cwd").as_string());
      fs::path folder(cwd);
      EXPECT_EQ(folder.parent_path(), services.paths.home / "Documents" / "Codex" / "phone-chats") << r;
      EXPECT_TRUE(std::regex_match(folder.filename().string(), folder_name)) << cwd;
      EXPECT_TRUE(fs::is_directory(folder));
      // Private like every folder the host makes, and so is the parent made for it.
      for (const fs::path& made : {folder, folder.parent_path(), folder.parent_path().parent_path()})
        EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
      EXPECT_EQ(params.at("runtimeWorkspaceRoots"), (bj::array{bj::value(cwd)}));
      EXPECT_TRUE(params.at("projectId").is_null());
      folders.insert(cwd);
    }
    link.end();
  });
  finish();
  EXPECT_EQ(folders.size(), requests.size());
  // Members keep their order; the new ones follow.
  EXPECT_EQ(server.received().at(0).find(R"({"id":1,"method":"thread/start","params":{"cwd":")"), 0u);
  bj::object first = bj::parse(server.received().at(0)).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : first.at("params").as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cwd", "model", "runtimeWorkspaceRoots", "projectId"}));
}

TEST_F(BridgeTest, PhoneChatFolderThatCannotBeMadeIsReported) {
  ScriptedAppServer server(io.get_executor(), socket, echo_desktop());
  fs::create_directories(services.paths.home / "Documents");
  std::ofstream(services.paths.home / "Documents" / "Codex") << "a file in the way";
  start();
  drive([&]() -> asio::awaitable<void> {
    link.push(R"({"id":5,"method":"thread/start","params":{}})");
    EXPECT_EQ(co_await link.next(),
              R"({"id":5,"error":{"code":-32603,"message":"\u65e0\u6cd5\u51c6\u5907\u666e\u901a\u804a\u5929\u5de5\u4f5c\u76ee\u5f55\uff0c\u804a\u5929\u5c1a\u672a\u521b\u5efa"}})");
    link.end();
  });
  finish();
  EXPECT_FALSE(outcome);
  EXPECT_TRUE(server.received().empty());
}

TEST_F(BridgeTest, PhoneMessageThatIsNotAJsonObjectFailsTheSession) {
  for (std::string bad : {"not json", "[1,2]", "\"text\"", "{\"id\":1"}) {
    ScriptedAppServer server(io.get_executor(), socket, echo_desktop());
    finished = false;
    outcome = nullptr;
    link.closed.reset();
    MemoryPhoneLink phone(io.get_executor());
    asio::co_spawn(io, handle_phone(phone, socket, services), [this](std::exception_ptr e) {
      finished = true;
      outcome = e;
    });
    phone.push(bad);
    Failure f = session_failure();
    EXPECT_TRUE(f.kind() == FailureKind::parse || f.kind() == FailureKind::protocol) << bad << ": " << f.kind();
    EXPECT_FALSE(phone.closed);
  }
}

TEST_F(BridgeTest, FailedSendToThePhoneFailsTheSession) {
  ScriptedAppServer server(io.get_executor(), socket, echo_desktop());
  start();
  link.fail_sends = true;
  link.push(R"({"id":1,"method":"config/read"})");
  Failure f = session_failure();
  EXPECT_EQ(std::string(f.what()), "phone connection lost");
}

// ---- local methods ----

// Where a test method's blocking step runs: on the loop itself, or handed to the worker pool (owned:
// the session's teardown waits for it).
enum class RunsOn { loop, worker, owned };

LocalMethod local(RunsOn where, std::function<bj::value(LocalCall&)> step, unsigned handled,
                  LocalMethod::FailureReply form) {
  LocalMethod m;
  m.handler = [where, step = std::move(step)](LocalCall& call) -> asio::awaitable<bj::value> {
    auto job = [step, call]() mutable { return step(call); };
    switch (where) {
      case RunsOn::loop: co_return step(call);
      case RunsOn::worker: co_return co_await worker_work(call.services->workers, std::move(job));
      case RunsOn::owned: co_return co_await owned_file_work(call.services->workers, std::move(job));
    }
    co_return bj::value();
  };
  m.handled = handled;
  m.failure_reply = form;
  return m;
}

TEST_F(BridgeTest, LocalMethodsAnswerAsTheirTableSays) {
  using Reply = LocalMethod::FailureReply;
  LocalMethodTable methods;
  // A step on a worker, then the session's state changed on the loop.
  methods["mobile/t/select"].handler = [](LocalCall& c) -> asio::awaitable<bj::value> {
    auto job = [params = c.params]() -> bj::value { return bj::object{{"remote", params.at("path")}}; };
    bj::value result = co_await worker_work(c.services->workers, std::move(job));
    c.files.allowed->insert(std::string(result.at("remote").as_string()));
    co_return result;
  };
  methods["mobile/t/select"].handled = REFUSAL;
  methods["mobile/t/select"].as_is = true;
  methods["mobile/t/refuse"] = local(
      RunsOn::worker, [](LocalCall&) -> bj::value { throw Refusal("不行"); }, REFUSAL | FILE_SYSTEM, Reply::status_result);
  methods["mobile/t/refuse"].failure_as_is = true;
  methods["mobile/t/missing"] = local(
      RunsOn::owned, [](LocalCall& c) -> bj::value { return required_member(c.params.as_object(), "name"); },
      MISSING_MEMBER, Reply::invalid_params);
  methods["mobile/t/upload"] = local(
      RunsOn::owned, [](LocalCall&) -> bj::value { return bj::object{{"path", ""}}; }, MISSING_MEMBER,
      Reply::invalid_params);
  methods["mobile/t/upload"].reply_failures_handled = true;
  methods["mobile/t/download"] = local(
      RunsOn::owned, [](LocalCall&) -> bj::value { throw Failure(FailureKind::timeout, "slow"); }, TIMEOUT | FILE_SYSTEM,
      Reply::download_result);
  methods["mobile/t/list"] = local(
      RunsOn::loop, [](LocalCall& c) -> bj::value { return c.params; }, 0, Reply::status_result);
  methods["mobile/t/list"].chunked = true;
  methods["mobile/t/state"] = local(
      RunsOn::loop, [](LocalCall&) -> bj::value { throw Failure(FailureKind::io, "state file unreadable"); }, REFUSAL,
      Reply::status_result);

  ScriptedAppServer server(io.get_executor(), socket, echo_desktop());
  asio::co_spawn(io, handle_phone(link, socket, services, files, methods), [this](std::exception_ptr e) {
    finished = true;
    outcome = e;
  });
  const std::string big(800000, 'x');
  drive([&]() -> asio::awaitable<void> {
    link.push(R"({"id":1,"method":"mobile/t/select","params":{"path":"/x/文件"}})");
    EXPECT_EQ(co_await link.next(), R"({"id":1,"result":{"remote":"/x/文件"}})");
    EXPECT_TRUE(files.allowed->contains("/x/文件"));
    link.push(R"({"id":2,"method":"mobile/t/refuse"})");
    EXPECT_EQ(co_await link.next(), R"({"id":2,"result":{"status":"error","message":"不行"}})");
    link.push(R"({"id":3,"method":"mobile/t/missing","params":{}})");
    EXPECT_EQ(co_await link.next(), R"({"id":3,"error":{"code":-32602,"message":"'name'"}})");
    link.push(R"({"method":"mobile/t/upload"})");
    EXPECT_EQ(co_await link.next(), R"({"id":null,"error":{"code":-32602,"message":"'id'"}})");
    link.push(R"({"id":5,"method":"mobile/t/download"})");
    EXPECT_EQ(co_await link.next(), R"({"id":5,"result":{"error":"slow"}})");
    link.push(R"({"id":6,"method":"mobile/t/list","params":{"big":")" + big + R"("}})");
    std::string joined;
    for (std::int64_t i = 0, count = 1; i < count; ++i) {
      bj::value piece = bj::parse(co_await link.next());
      count = piece.at("params").at("count").as_int64();
      joined += std::string(piece.at("params").at("data").as_string());
    }
    EXPECT_TRUE(joined == R"({"id":6,"result":{"big":")" + big + R"("}})");
    // An operating-system failure that no reply covers ends the session as an unready desktop does.
    link.push(R"({"id":7,"method":"mobile/t/state"})");
  });
  finish();
  EXPECT_FALSE(outcome);
  ASSERT_TRUE(link.closed);
  EXPECT_EQ(link.closed->first, 1013);
  EXPECT_TRUE(server.received().empty());
}

TEST_F(BridgeTest, LocalFailuresNoReplyCoversFailTheSession) {
  LocalMethodTable methods;
  methods["mobile/t/list"] = local(
      RunsOn::loop, [](LocalCall&) -> bj::value { return bj::object(); }, 0,
      LocalMethod::FailureReply::status_result);
  methods["mobile/t/broken"] = local(
      RunsOn::worker, [](LocalCall&) -> bj::value { throw Failure(FailureKind::protocol, "broken"); }, REFUSAL,
      LocalMethod::FailureReply::status_result);
  struct Case {
    std::string request;
    FailureKind kind;
  };
  for (const Case& c : {Case{R"({"method":"mobile/t/list"})", FailureKind::missing_member},
                        Case{R"({"id":1,"method":"mobile/t/broken"})", FailureKind::protocol}}) {
    ScriptedAppServer server(io.get_executor(), socket, echo_desktop());
    MemoryPhoneLink phone(io.get_executor());
    finished = false;
    asio::co_spawn(io, handle_phone(phone, socket, services, files, methods), [this](std::exception_ptr e) {
      finished = true;
      outcome = e;
    });
    phone.push(c.request);
    EXPECT_EQ(session_failure().kind(), c.kind) << c.request;
    EXPECT_FALSE(phone.closed);
  }
}

TEST_F(BridgeTest, CancelledSessionWaitsForItsOwnedFileWork) {
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> work_done{false};
  LocalMethodTable methods;
  methods["mobile/t/slow"] = local(
      RunsOn::owned,
      [&started, released, &work_done](LocalCall&) -> bj::value {
        started.set_value();
        released.wait();
        work_done = true;
        return bj::object{{"done", true}};
      },
      0, LocalMethod::FailureReply::status_result);
  ScriptedAppServer server(io.get_executor(), socket, echo_desktop());
  asio::cancellation_signal cancel;
  bool work_done_at_end = false;
  asio::co_spawn(io, handle_phone(link, socket, services, files, methods),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   finished = true;
                   work_done_at_end = work_done;
                   outcome = e;
                 }));
  link.push(R"({"id":1,"method":"mobile/t/slow"})");
  auto began = started.get_future();
  while (began.wait_for(0s) != std::future_status::ready) io.run_one_for(10ms);
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_FALSE(finished);
  release.set_value();
  finish();
  EXPECT_TRUE(work_done_at_end);
  ASSERT_TRUE(outcome);
  try {
    std::rethrow_exception(outcome);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

// Resolving the files a desktop message names is a worker step: while the workers are busy the loop
// answers the phone, and the desktop's messages wait and then arrive in their order, each with its
// files readable before the phone sees it.
TEST_F(BridgeTest, DesktopMessagesNamingFilesResolveOnAWorkerInOrder) {
  asio::thread_pool one(1);
  services.workers = one.get_executor();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  asio::post(one, [released] { released.wait(); });
  fs::path named = folder.path() / "named.txt";
  std::ofstream(named) << "x";
  std::string resolved = local_path(named.string());
  bj::object first{{"method", "first"}, {"params", bj::object{{"text", "see [it](" + named.string() + ")"}}}};
  bool sent = false;
  ScriptedAppServer server(io.get_executor(), socket, [&](ScriptedConnection& c) -> asio::awaitable<void> {
    bj::value request = co_await c.receive();
    co_await c.send(first);
    co_await c.send(bj::object{{"method", "second"}});
    co_await c.reply(request.at("id"), bj::object());
    sent = true;
    co_await c.hold();
  });
  start();
  drive([&]() -> asio::awaitable<void> {
    link.push(R"({"id":1,"method":"model/list"})");
    // The desktop has sent all three and the session has had time to read them.
    asio::steady_timer pause(io);
    while (!sent) {
      pause.expires_after(10ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    pause.expires_after(200ms);
    co_await pause.async_wait(asio::use_awaitable);
    link.push(R"({"id":2,"method":"mobile/projects/remove"})");
    EXPECT_EQ(bj::parse(co_await link.next()).at("id"), 2);
    EXPECT_FALSE(files.allowed->contains(resolved));
    release.set_value();
    EXPECT_EQ(bj::parse(co_await link.next()).at("method"), "first");
    EXPECT_TRUE(files.allowed->contains(resolved));
    EXPECT_EQ(bj::parse(co_await link.next()).at("method"), "second");
    EXPECT_EQ(bj::parse(co_await link.next()).at("id"), 1);
    link.end();
  });
  finish();
  EXPECT_FALSE(outcome);
  one.join();
}

TEST_F(BridgeTest, DesktopMessagesPassWhileAWorkerMethodWaits) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  LocalMethodTable methods;
  methods["mobile/t/slow"] = local(
      RunsOn::worker,
      [released](LocalCall&) -> bj::value {
        released.wait();
        return bj::object{{"done", true}};
      },
      0, LocalMethod::FailureReply::status_result);
  ScriptedAppServer server(io.get_executor(), socket, [](ScriptedConnection& c) -> asio::awaitable<void> {
    bj::object news{{"method", "news"}};
    co_await c.send(news);
    co_await c.hold();
  });
  asio::co_spawn(io, handle_phone(link, socket, services, files, methods), [this](std::exception_ptr e) {
    finished = true;
    outcome = e;
  });
  drive([&]() -> asio::awaitable<void> {
    link.push(R"({"id":1,"method":"mobile/t/slow"})");
    EXPECT_EQ(co_await link.next(), R"({"method":"news"})");
    release.set_value();
    EXPECT_EQ(co_await link.next(), R"({"id":1,"result":{"done":true}})");
    link.end();
  });
  finish();
  EXPECT_FALSE(outcome);
}

// ---- the desktop's side ----

TEST_F(BridgeTest, UnreachableDesktopClosesThePhoneLink) {
  testing::make_socket_file(folder.path() / "dead.sock");
  for (fs::path endpoint : {folder.path() / "missing.sock", folder.path() / "dead.sock"}) {
    finished = false;
    link.closed.reset();
    start(endpoint);
    finish();
    EXPECT_FALSE(outcome) << endpoint;
    ASSERT_TRUE(link.closed) << endpoint;
    EXPECT_EQ(link.closed->first, 1013);
    EXPECT_EQ(link.closed->second, "Desktop connection is not ready");
  }
  // Without an endpoint the session goes to desktop.sock in the base folder, which is not there.
  finished = false;
  link.closed.reset();
  start(std::nullopt);
  finish();
  EXPECT_FALSE(outcome);
  EXPECT_TRUE(link.closed);
}

TEST_F(BridgeTest, DesktopMessageWithoutLocalImageIsForwardedAsItArrived) {
  const std::vector<std::string> texts = {
      R"({ "method" : "item/completed", "params": {"n": 1.0, "big": 12345678901234567890, "s":"\u00e9 é", "x": -0.0}})",
      R"x({"id":3,"result":{"text":"see [a](/no/such/file.txt:3) and [b](https://example.com)"}})x",
      "[1, 2, 3]",
      R"("just text")",
  };
  ScriptedAppServer server(io.get_executor(), socket, [&](ScriptedConnection& c) -> asio::awaitable<void> {
    for (const auto& t : texts) co_await c.send_text(t);
    co_await c.hold();
  });
  start();
  drive([&]() -> asio::awaitable<void> {
    for (const auto& t : texts) EXPECT_EQ(co_await link.next(), t);
    link.end();
  });
  finish();
  EXPECT_FALSE(outcome);
}

TEST_F(BridgeTest, LargeMessagesAreChunkedAboveTheThreshold) {
  // Texts of exactly 700000 and 700001 UTF-8 bytes, Chinese included.
  auto message_of = [](std::size_t bytes) {
    std::string head = R"({"method":"item/agentMessage/delta","params":{"delta":"中文)";
    std::string tail = R"("}})";
    return head + std::string(bytes - head.size() - tail.size(), 'a') + tail;
  };
  const std::string whole = message_of(700000), chunked = message_of(700001);
  ScriptedAppServer server(io.get_executor(), socket, [&](ScriptedConnection& c) -> asio::awaitable<void> {
    co_await c.send_text(whole);
    co_await c.send_text(chunked);
    co_await c.hold();
  });
  start();
  drive([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await link.next(), whole);
    std::string joined;
    std::string key;
    for (int i = 0; i < 7; ++i) {
      bj::object piece = bj::parse(co_await link.next()).as_object();
      EXPECT_EQ(piece.at("method"), "mobile/messageChunk");
      const bj::object& p = piece.at("params").as_object();
      if (i == 0) key = std::string(p.at("id").as_string());
      EXPECT_EQ(p.at("id"), key.c_str());
      EXPECT_EQ(p.at("index"), i);
      EXPECT_EQ(p.at("count"), 7);  // 699997 characters
      joined += std::string(p.at("data").as_string());
    }
    EXPECT_EQ(joined, chunked);
    link.end();
  });
  finish();
  EXPECT_FALSE(outcome);
}

TEST_F(BridgeTest, LocalImagesAreInlinedAndLinksAllowed) {
  auto write = [&](const std::string& name, std::string bytes) {
    fs::path p = folder.path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  };
  std::string png = write("a.png", std::string("\x89PNG\r\n\x1a\n", 8) + "pixels");
  std::string jpeg = write("b.jpg", "\xFF\xD8\xFF\xE0jpeg");
  std::string webp = write("c.webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16));
  std::string gif = write("d.gif", "GIF89a....");
  std::string missing = (folder.path() / "gone.png").string();
  std::string linked = write("notes.md", "# notes");
  bj::array content;
  for (const auto& p : {png, jpeg, webp, gif, missing}) content.push_back(bj::object{{"type", "localImage"}, {"path", p}});
  content.at(0).as_object()["detail"] = "high";
  content.push_back(bj::object{{"type", "text"}, {"text", "看 [笔记](<" + linked + ":12>)"}});
  bj::object message{{"method", "item/completed"},
                     {"params", bj::object{{"item", bj::object{{"type", "userMessage"}, {"content", content}}}}}};
  ScriptedAppServer server(io.get_executor(), socket, [&](ScriptedConnection& c) -> asio::awaitable<void> {
    co_await c.send(message);
    co_await c.hold();
  });
  start();
  drive([&]() -> asio::awaitable<void> {
    std::string text = co_await link.next();
    EXPECT_NE(text.find("看 [笔记]"), std::string::npos);  // non-ASCII as it is
    bj::array got = bj::parse(text).at("params").at("item").at("content").as_array();
    EXPECT_EQ(got.at(0), (bj::object{{"type", "image"}, {"url", "data:image/png;base64,iVBORw0KGgpwaXhlbHM="}, {"detail", "high"}}));
    EXPECT_EQ(got.at(1).at("url"), "data:image/jpeg;base64,/9j/4GpwZWc=");
    EXPECT_TRUE(got.at(1).at("detail").is_null());
    EXPECT_EQ(got.at(2).at("url").as_string().subview().substr(0, 23), "data:image/webp;base64,");
    EXPECT_EQ(got.at(3), (bj::object{{"type", "imageError"}, {"message", "暂不支持此图片格式"}}));
    EXPECT_EQ(got.at(4), (bj::object{{"type", "imageError"}, {"message", "电脑上的原图已不可读取"}}));
    EXPECT_EQ(got.at(5), content.at(5));
    // Link collection ran before the message reached the phone.
    for (const auto& p : {png, jpeg, webp, gif, missing, linked}) EXPECT_TRUE(files.allowed->contains(p)) << p;
    EXPECT_EQ(files.allowed->size(), 6u);
    link.end();
  });
  finish();
  EXPECT_FALSE(outcome);
}

TEST_F(BridgeTest, TitleTrackingKeeps32TurnsAndSkipsRefusedOnes) {
  TextChannel titled(io.get_executor(), 10);
  int connection = 0;
  ScriptedAppServer server(io.get_executor(), socket, [&](ScriptedConnection& c) -> asio::awaitable<void> {
    if (++connection > 1) {  // a title job: note its thread and keep it waiting
      bj::object init = co_await c.expect("initialize");
      bj::object hello{{"userAgent", "stand-in"}};
      co_await c.reply(init.at("id"), std::move(hello));
      co_await c.expect("initialized");
      bj::object read = co_await c.expect("thread/read");
      titled.try_send(boost::system::error_code{}, std::string(read.at("params").at("threadId").as_string()));
      co_await c.hold();
      co_return;
    }
    std::vector<bj::value> ids;
    while (ids.size() < 34) ids.push_back((co_await c.expect("turn/start")).at("id"));
    auto accepted = [](const char* turn) { return bj::object{{"turn", bj::object{{"id", turn}}}}; };
    bj::object first = accepted("turn-1"), third = accepted("turn-3"), blank = accepted("turn-x");
    bj::object done{{"method", "done"}};
    co_await c.reply(ids[0], std::move(first));  // dropped when the 33rd came
    co_await c.reply_error(ids[1], -32600, "refused");  // an error: no title
    co_await c.reply(ids[2], std::move(third));
    co_await c.reply(ids[33], std::move(blank));  // no user text
    co_await c.send(done);
    co_await c.hold();
  });
  start();
  drive([&]() -> asio::awaitable<void> {
    for (int i = 1; i <= 33; ++i) {
      bj::array input{bj::object{{"type", "text"}, {"text", "hello " + std::to_string(i)}},
                      bj::object{{"type", "image"}, {"url", "x"}}};
      link.push_json(bj::object{{"id", i}, {"method", "turn/start"},
                           {"params", bj::object{{"threadId", "t" + std::to_string(i)}, {"input", input}}}});
    }
    link.push(R"({"id":"blank","method":"turn/start","params":{"threadId":"tb","input":[{"type":"text","text":" \n "}]}})");
    for (;;) {
      bj::object m = bj::parse(co_await link.next()).as_object();
      if (m.contains("method") && m.at("method") == "done") break;
    }
    auto [ec, thread] = co_await titled.async_receive(asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(thread, "t3");
    EXPECT_EQ(titles.active(), 1u);
    EXPECT_TRUE(titles.running(socket, "t3"));
    link.end();
  });
  finish();
  EXPECT_FALSE(outcome);
}

// What the router tells the keep-awake watch, in order.
struct RecordedTurns : TurnWatch {
  void turn_started(const void* s, const std::string& id) override { note(s, "start " + id); }
  void turn_completed(const void* s, const std::string& id) override { note(s, "end " + id); }
  void session_ended(const void* s) override { note(s, "session ended"); }
  void note(const void* s, std::string event) {
    if (!session) session = s;
    if (s != session) event += " (another session)";
    events.push_back(std::move(event));
  }
  const void* session = nullptr;
  std::vector<std::string> events;
};

TEST_F(BridgeTest, ThePhonesRunningTurnsAreToldToTheWatch) {
  RecordedTurns watch;
  services.turns = &watch;
  auto turn = [](const char* thread, const char* id) {
    return bj::object{{"threadId", thread}, {"turn", bj::object{{"id", id}, {"status", "inProgress"}}}};
  };
  auto notice = [](const char* method, bj::object params) {
    return bj::object{{"method", method}, {"params", std::move(params)}};
  };
  ScriptedAppServer server(io.get_executor(), socket, [&](ScriptedConnection& c) -> asio::awaitable<void> {
    bj::object first = co_await c.expect("turn/start");
    co_await c.reply(first.at("id"), bj::object{{"turn", bj::object{{"id", "turn-1"}}}});
    co_await c.send(notice("turn/started", turn("t1", "turn-1")));     // the same turn again
    co_await c.send(notice("turn/started", turn("other", "turn-9")));  // not a thread of the phone's
    co_await c.send(notice("turn/completed", turn("other", "turn-9")));
    // A quick turn completes before the reply to its turn/start arrives.
    bj::object second = co_await c.expect("turn/start");
    co_await c.send(notice("turn/started", turn("t2", "turn-2")));
    co_await c.send(notice("turn/completed", turn("t2", "turn-2")));
    co_await c.reply(second.at("id"), bj::object{{"turn", bj::object{{"id", "turn-2"}}}});
    co_await c.send(notice("turn/completed", turn("t1", "turn-1")));
    bj::object refused = co_await c.expect("turn/start");
    co_await c.reply_error(refused.at("id"), -32600, "refused");
    bj::object fourth = co_await c.expect("turn/start");
    co_await c.reply(fourth.at("id"), bj::object{{"turn", bj::object{{"id", "turn-4"}}}});
    co_await c.send(bj::object{{"method", "done"}});
    co_await c.hold();
  });
  start();
  drive([&]() -> asio::awaitable<void> {
    const char* threads[] = {"t1", "t2", "t3", "t4"};
    for (int i = 0; i < 4; ++i)
      link.push_json(bj::object{{"id", i + 1}, {"method", "turn/start"},
                                {"params", bj::object{{"threadId", threads[i]}, {"input", bj::array()}}}});
    for (;;) {
      bj::object m = bj::parse(co_await link.next()).as_object();
      if (m.contains("method") && m.at("method") == "done") break;
    }
    link.end();
  });
  finish();
  EXPECT_FALSE(outcome);
  EXPECT_EQ(watch.events, (std::vector<std::string>{"start turn-1", "start turn-2", "end turn-2", "end turn-1",
                                                    "start turn-4", "session ended"}));
}

TEST_F(BridgeTest, DesktopEndsTheSession) {
  struct Case {
    std::string name;
    std::function<asio::awaitable<void>(ScriptedConnection&)> end;
    std::optional<FailureKind> failure_kind;  // none: a normal end
  };
  const std::vector<Case> cases = {
      {"normal close", [](ScriptedConnection& c) { return c.close(); }, std::nullopt},
      {"not JSON", [](ScriptedConnection& c) { return c.send_text("{oops"); }, FailureKind::protocol},
      {"connection lost", [](ScriptedConnection&) -> asio::awaitable<void> {
         throw boost::system::system_error(asio::error::connection_reset);
         co_return;
       }, FailureKind::io},
  };
  for (const auto& c : cases) {
    finished = false;
    outcome = nullptr;
    ScriptedAppServer server(io.get_executor(), socket, [&](ScriptedConnection& conn) -> asio::awaitable<void> {
      bj::object hello{{"method", "hello"}};
      co_await conn.send(hello);
      co_await c.end(conn);
    });
    start();
    drive([&]() -> asio::awaitable<void> { EXPECT_EQ(co_await link.next(), R"({"method":"hello"})"); });
    finish();
    if (!c.failure_kind) {
      EXPECT_FALSE(outcome) << c.name;
    } else {
      ASSERT_TRUE(outcome) << c.name;
      try {
        std::rethrow_exception(outcome);
      } catch (const Failure& f) {
        EXPECT_EQ(f.kind(), *c.failure_kind) << c.name << ": " << f.what();
      }
    }
    EXPECT_FALSE(link.closed) << c.name;
  }
}

TEST_F(BridgeTest, CancelledSessionClosesTheDesktopConnection) {
  ScriptedAppServer server(io.get_executor(), socket, echo_desktop());
  asio::cancellation_signal cancel;
  asio::co_spawn(io, handle_phone(link, socket, services, files),
                 asio::bind_cancellation_slot(cancel.slot(), [this](std::exception_ptr e) {
                   finished = true;
                   outcome = e;
                 }));
  drive([&]() -> asio::awaitable<void> {
    link.push(R"({"id":1,"method":"model/list"})");
    co_await link.next_response();
  });
  cancel.emit(asio::cancellation_type::terminal);
  finish();
  ASSERT_TRUE(outcome);
  try {
    std::rethrow_exception(outcome);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

TEST_F(BridgeTest, SessionEndsItsDesktopConnectionWithAClosingHandshake) {
  // Whether the phone goes away or the session is cancelled, the router's pending read of the desktop
  // is abandoned and the connection still closes with a close frame.
  for (bool cancelled : {false, true}) {
    finished = false;
    outcome = nullptr;
    MemoryPhoneLink phone(io.get_executor());
    std::filesystem::remove(socket);
    ScriptedAppServer server(io.get_executor(), socket, echo_desktop());
    asio::cancellation_signal cancel;
    asio::co_spawn(io, handle_phone(phone, socket, services, files),
                   asio::bind_cancellation_slot(cancel.slot(), [this](std::exception_ptr e) {
                     finished = true;
                     outcome = e;
                   }));
    drive([&]() -> asio::awaitable<void> {
      phone.push(R"({"id":1,"method":"model/list"})");
      co_await phone.next_response();
    });
    if (cancelled)
      cancel.emit(asio::cancellation_type::terminal);
    else
      phone.end();
    finish();
    EXPECT_EQ(static_cast<bool>(outcome), cancelled);
    while (server.clean_closes() == 0 && io.run_one_for(5s)) {
    }
    EXPECT_EQ(server.clean_closes(), 1) << (cancelled ? "cancelled" : "phone gone");
  }
}

// ---- against the real desktop app server ----

TEST(RealDesktopBridge, PhoneSessionThroughTheRealAppServer) {
  auto program = testing::real_app_server_program(REPO_ROOT);
  if (!program) GTEST_SKIP() << "the desktop app server is not installed (scripts/setup)";
  testing::BuildHome home;
  fs::path socket = home.path() / "d.sock";
  testing::RealAppServer server(*program, home.path(), socket);

  asio::io_context io;
  asio::thread_pool pool(1);
  ThreadTitles titles(io.get_executor());
  BridgeServices services{pool.get_executor(), titles, HostPaths::for_user(home.path())};
  MemoryPhoneLink link(io.get_executor());
  bool finished = false;
  std::exception_ptr outcome;
  asio::co_spawn(io, handle_phone(link, socket, services), [&](std::exception_ptr e) {
    finished = true;
    outcome = e;
  });
  testing::run_until_done(io, [&]() -> asio::awaitable<bool> {
    link.push(R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"phone","version":"1"},"capabilities":{"experimentalApi":true}}})");
    bj::object init = co_await link.next_response();
    EXPECT_EQ(init.at("id"), 1);
    EXPECT_TRUE(init.at("result").is_object()) << bj::serialize(init);
    link.push(R"({"method":"initialized"})");

    link.push(R"({"id":2,"method":"thread/start","params":{}})");
    bj::object started = co_await link.next_response();
    EXPECT_EQ(started.at("id"), 2);
    fs::path cwd(std::string(started.at("result").at("thread").at("cwd").as_string()));
    EXPECT_EQ(cwd.parent_path(), home.path() / "Documents" / "Codex" / "phone-chats") << bj::serialize(started);
    EXPECT_TRUE(std::regex_match(cwd.filename().string(), std::regex("[0-9a-f]{32}")));
    std::string thread(started.at("result").at("thread").at("id").as_string());

    link.push(R"({"id":3,"method":"thread/loaded/list","params":{}})");
    bj::object loaded = co_await link.next_response();
    EXPECT_EQ(loaded.at("id"), 3);
    EXPECT_TRUE(loaded.at("result").at("data").is_array()) << bj::serialize(loaded);

    link.push(R"({"id":4,"method":"config/read","params":{}})");
    EXPECT_EQ(co_await link.next_response(),
              bj::parse(R"({"id":4,"error":{"code":-32601,"message":"Unsupported mobile operation"}})"));

    link.push_json(bj::object{{"id", 5}, {"method", "thread/settings/update"},
                         {"params", bj::object{{"threadId", thread}, {"approvalPolicy", "never"}}}});
    EXPECT_EQ((co_await link.next_response()).at("error").at("code"), -32602);

    link.push_json(bj::object{{"id", 6}, {"method", "thread/settings/update"},
                         {"params", bj::object{{"threadId", thread}, {"model", "gpt-5"}}}});
    bj::object settings = co_await link.next_response();
    EXPECT_EQ(settings.at("id"), 6);
    // The desktop answered it, whatever it thought of it: the router did not refuse it.
    if (settings.contains("error")) {
      EXPECT_NE(settings.at("error").at("message"), "Only model, reasoning effort and service tier may be updated");
    }
    link.end();
    co_return true;
  }());
  io.restart();
  while (!finished) io.run_one();
  EXPECT_FALSE(outcome);
  pool.join();
}

}  // namespace
}  // namespace velmora
