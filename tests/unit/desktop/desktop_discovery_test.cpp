/*
 * Exercises the desktop probe, the choice among probe results and the discovery of socket files.
 * The probe cases start a scripted server on a socket in a temporary folder and run client and
 * server on one io_context, so a script's awaits interleave with the probe's and a server has to
 * be constructed before the probe runs. The choose cases feed hand-built results through a table.
 * The discovery cases lay out sockets, a config and an owner marker below a temporary folder, and
 * answer questions about processes from maps that they edit.
 */
#include "desktop/desktop_discovery.hpp"

// Scripts name only the fields they change.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>

#include "async/event.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "support/desktop/scripted_app_server.hpp"
#include "paths/host_paths.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::desktop_script;
using testing::DesktopScript;
using testing::page;
using testing::ScriptedAppServer;
using testing::ScriptedConnection;
using namespace std::chrono_literals;

// Bounds short enough for tests that wait for them.
constexpr ProbeBounds QUICK{.total = 300ms, .handshake = 100ms, .message_limit = 33554432};

// Servers are locals of the test bodies, so they are destroyed before the fixture's io and folder,
// which they use.
class ProbeTest : public ::testing::Test {
 protected:
  // Failures come back in the result's error field here, whereas checked_failure sees them as a
  // thrown Failure. Omitting the bounds gives the defaults that ProductionBoundsAreTheFixedOnes
  // pins.
  ProbeResult run_probe(ProbeBounds bounds = {}) {
    return testing::run_until_done(io, probe(Endpoint{socket}, bounds));
  }
  // The failure probe_checked ends with (its own text), or a test failure when it succeeds.
  Failure checked_failure() {
    // Another exception type, such as a raw system_error, is not caught and fails the calling
    // test.
    try {
      testing::run_until_done(io, probe_checked(Endpoint{socket}, ProbeBounds{}));
    } catch (const Failure& failure) {
      return failure;
    }
    // ADD_FAILURE does not leave the function, so a value must still be returned. Its kind is io,
    // which also fails the callers' check for a protocol failure.
    ADD_FAILURE() << "the probe succeeded";
    return Failure(FailureKind::io, "");
  }

  asio::io_context io;
  testing::TempFolder folder;
  // Declared after folder because its initializer reads folder.path(), and members are initialized
  // in declaration order.
  fs::path socket = folder.path() / "s.sock";
};

TEST_F(ProbeTest, CollectsTheVersionAndEveryLoadedThread) {
  // The pages overlap on purpose: a, b, then b, c, then d hold five ids, which the set reduces to
  // four. Following c1 and c2 is the way to reach c and d.
  DesktopScript script{.user_agent = "codex/9.9",
                       .pages = {page({"a", "b"}, "c1"), page({"b", "c"}, "c2"), page({"d"}, std::nullopt)}};
  ScriptedAppServer server(io.get_executor(), socket, desktop_script(script));
  ProbeResult result = run_probe();
  EXPECT_EQ(result.error, std::nullopt);
  EXPECT_EQ(result.endpoint, Endpoint{socket});
  EXPECT_EQ(result.version, "codex/9.9");
  EXPECT_EQ(result.loaded_thread_ids, (std::set<std::string>{"a", "b", "c", "d"}));
  // The probe ends its connection with a closing handshake.
  io.restart();
  // restart() clears a stopped state left by the previous run; on a stopped context run_one_for
  // returns 0 at once and the loop would end before the close arrives. The 5s limit applies to one
  // handler at a time, and a return of 0 ends the wait so that the check below reports the
  // failure.
  while (server.clean_closes() == 0 && io.run_one_for(5s)) {
  }
  EXPECT_EQ(server.clean_closes(), 1);
}

TEST_F(ProbeTest, AbsentNextCursorEndsTheListing) {
  // The page is written by hand so that the nextCursor key is missing altogether. A probe that
  // insisted on the key would fail instead of returning x.
  DesktopScript script{.pages = {bj::object{{"data", bj::array{"x"}}}}};
  ScriptedAppServer server(io.get_executor(), socket, desktop_script(script));
  ProbeResult result = run_probe();
  EXPECT_EQ(result.error, std::nullopt);
  EXPECT_EQ(result.loaded_thread_ids, (std::set<std::string>{"x"}));
}

// Two of the noise messages carry both an id and a method. Id 1 is also the id the raw initialize
// answers further down use, so matching a response by id alone would take the approval request for
// the answer.
TEST_F(ProbeTest, SkipsNotificationsAndServerRequestsBeforeEachResponse) {
  DesktopScript script{.pages = {page({"a"}, "n"), page({"b"}, std::nullopt)},
                       .noise = {bj::object{{"method", "configWarning"}, {"params", bj::object{}}},
                                 bj::object{{"id", 1}, {"method", "item/commandExecution/requestApproval"}},
                                 bj::object{{"id", 0}, {"method", "account/chatgptAuthTokens/refresh"}}}};
  ScriptedAppServer server(io.get_executor(), socket, desktop_script(script));
  ProbeResult result = run_probe();
  EXPECT_EQ(result.error, std::nullopt);
  EXPECT_EQ(result.loaded_thread_ids, (std::set<std::string>{"a", "b"}));
}

TEST_F(ProbeTest, ListingOfExactlyOneHundredPagesSucceeds) {
  DesktopScript script;
  // Clearing first makes the count exactly 100, whatever pages a default script holds.
  script.pages.clear();
  // Pages t0 to t98 carry cursors c0 to c98, and t99 carries none, so the listing ends on the last
  // page the limit admits.
  for (int i = 0; i < 100; ++i)
    script.pages.push_back(
        page({"t" + std::to_string(i)}, i == 99 ? std::nullopt : std::optional<std::string>("c" + std::to_string(i))));
  ScriptedAppServer server(io.get_executor(), socket, desktop_script(script));
  ProbeResult result = run_probe();
  EXPECT_EQ(result.error, std::nullopt);
  EXPECT_EQ(result.loaded_thread_ids.size(), 100u);
}

TEST_F(ProbeTest, CursorAfterOneHundredPagesFails) {
  DesktopScript script;
  script.pages.clear();
  // Here t99 also carries a cursor, c99, so a 101st page would be needed. The cursors are all
  // different, which keeps the repeated-cursor check from being the cause of the failure.
  for (int i = 0; i < 100; ++i) script.pages.push_back(page({"t" + std::to_string(i)}, "c" + std::to_string(i)));
  ScriptedAppServer server(io.get_executor(), socket, desktop_script(script));
  EXPECT_STREQ(checked_failure().what(), "Loaded thread pagination exceeds limit");
  ProbeResult result = run_probe();
  EXPECT_EQ(result.error, FailureKind::protocol);
  // The handshake and initialize had succeeded by then, yet a failed probe gives back neither the
  // version nor the ids gathered so far.
  EXPECT_EQ(result.version, "");
  EXPECT_TRUE(result.loaded_thread_ids.empty());
}

// One row of the table below: the name labels failures through SCOPED_TRACE, and the script is run
// for two separate probes.
struct InvalidCase {
  const char* name;
  ScriptedAppServer::Script script;
  std::string message;  // exact text; empty when only the kind matters
};

// Changes nothing but the pages, so initialize is answered normally and the failure has to come
// from the listing.
ScriptedAppServer::Script listing(std::vector<bj::object> pages) { return testing::desktop_script({.pages = pages}); }

// Sends the text as it stands, which lets a case answer with broken JSON. The id inside the text
// must be the one the probe gives its initialize request. The captured text lives in the lambda
// object, not in the coroutine frame, so whoever holds the script must keep it alive until the
// coroutine ends.
ScriptedAppServer::Script initialize_answer(std::string text) {
  return [text](ScriptedConnection& c) -> asio::awaitable<void> {
    co_await c.expect("initialize");
    co_await c.send_text(text);
  };
}

TEST_F(ProbeTest, InvalidAnswersFailWithTheirTexts) {
  // The two cursor repeats differ: c, c is caught by comparing neighbours, while c, d, c requires
  // the probe to remember earlier cursors too. An error beside a result still counts as a
  // rejection.
  const std::vector<InvalidCase> cases = {
      {"initialize error", initialize_answer(R"({"id":1,"error":{"code":-1,"message":"no"}})"), "Read-only RPC rejected"},
      {"initialize error beside a result",
       initialize_answer(R"({"id":1,"result":{"userAgent":"u"},"error":{"code":-1,"message":"no"}})"),
       "Read-only RPC rejected"},
      {"initialize result not an object", initialize_answer(R"({"id":1,"result":"u"})"), "Read-only RPC rejected"},
      {"no userAgent", initialize_answer(R"({"id":1,"result":{}})"), "Missing server version"},
      {"userAgent not text", initialize_answer(R"({"id":1,"result":{"userAgent":3}})"), "Missing server version"},
      {"not JSON", initialize_answer("{\"id\":1,"), ""},
      {"not an object", initialize_answer("\"hello\""), "Invalid RPC envelope"},
      {"data missing", listing({bj::object{{"nextCursor", nullptr}}}), "Invalid loaded thread list"},
      {"data not a list", listing({bj::object{{"data", "a"}}}), "Invalid loaded thread list"},
      {"id not text", listing({bj::object{{"data", bj::array{"a", 1}}}}), "Invalid loaded thread list"},
      {"cursor not text", listing({bj::object{{"data", bj::array{}}, {"nextCursor", 5}}}), "Invalid pagination cursor"},
      {"cursor repeated", listing({page({"a"}, "c"), page({"b"}, "c")}), "Invalid pagination cursor"},
      {"cursor of an earlier page", listing({page({}, "c"), page({}, "d"), page({}, "c")}), "Invalid pagination cursor"},
      {"listing rejected",
       [](ScriptedConnection& c) -> asio::awaitable<void> {
         bj::object init = co_await c.expect("initialize");
         bj::value result = bj::parse(R"({"userAgent": "u"})");
         co_await c.reply(init["id"], result);
         // Waiting for this notification before the list request pins the order of the client's
         // messages.
         co_await c.expect("initialized");
         bj::object list = co_await c.expect("thread/loaded/list");
         co_await c.reply_error(list["id"], -32601, "unknown method");
       },
       "Read-only RPC rejected"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Scoped to one iteration, so the server is gone before the next one takes the same socket
    // path.
    ScriptedAppServer server(io.get_executor(), socket, test.script);
    Failure failure = checked_failure();
    EXPECT_EQ(failure.kind(), FailureKind::protocol) << failure.what();
    // The broken JSON row leaves its message empty, so the wording of the parse error is not
    // pinned, just its kind.
    if (!test.message.empty()) {
      EXPECT_EQ(failure.what(), test.message);
    }
    // The same script again through the non-throwing probe: the kind must be the same, and no
    // partial data may leak into the result.
    ProbeResult result = run_probe();
    EXPECT_EQ(result.error, FailureKind::protocol);
    EXPECT_EQ(result.version, "");
    EXPECT_TRUE(result.loaded_thread_ids.empty());
  }
}

TEST_F(ProbeTest, MessagesOverTheLimitFail) {
  // The user agent alone has 2000 characters, so the initialize answer exceeds a limit of 1000.
  // The second probe reaches the same server with the default limit and succeeds, which shows that
  // the limit caused the first failure.
  DesktopScript script{.user_agent = std::string(2000, 'u')};
  ScriptedAppServer server(io.get_executor(), socket, desktop_script(script));
  EXPECT_EQ(run_probe({.total = 10s, .handshake = 3s, .message_limit = 1000}).error, FailureKind::protocol);
  EXPECT_EQ(run_probe().error, std::nullopt);
}

TEST_F(ProbeTest, UnreachableEndpointsAreIoFailures) {
  // A missing path and a refused connection are different system errors, and both must map to the
  // io kind.
  EXPECT_EQ(run_probe().error, FailureKind::io);  // no socket
  testing::make_socket_file(socket);   // a socket nobody listens on
  EXPECT_EQ(run_probe().error, FailureKind::io);
}

TEST_F(ProbeTest, RejectedHandshakeIsAProtocolFailure) {
  // Connecting works here and the handshake is what gets refused, which is why the kind is
  // protocol and not io.
  ScriptedAppServer server(io.get_executor(), socket, nullptr, ScriptedAppServer::Mode::reject);
  EXPECT_EQ(run_probe().error, FailureKind::protocol);
}

TEST_F(ProbeTest, HandshakeNeverAnsweredTimesOutAtTheHandshakeBound) {
  ScriptedAppServer server(io.get_executor(), socket, nullptr, ScriptedAppServer::Mode::silent);
  auto start = std::chrono::steady_clock::now();
  // With a total of one hour, the 50ms handshake bound is what can end this probe in reasonable
  // time.
  EXPECT_EQ(run_probe({.total = 1h, .handshake = 50ms, .message_limit = 100}).error, FailureKind::timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1h);
}

TEST_F(ProbeTest, ServerThatNeverAnswersTimesOutAtTheTotalBound) {
  bool initialize_seen = false;
  ScriptedAppServer server(io.get_executor(), socket, [&](ScriptedConnection& c) -> asio::awaitable<void> {
    co_await c.expect("initialize");
    // Proves that the probe got past the handshake, so the timeout comes from the 300ms total and
    // not from the 100ms handshake bound.
    initialize_seen = true;
    co_await c.hold();
  });
  EXPECT_EQ(run_probe(QUICK).error, FailureKind::timeout);
  EXPECT_TRUE(initialize_seen);
}

TEST_F(ProbeTest, ProductionBoundsAreTheFixedOnes) {
  // The tests that call run_probe() without bounds rely on these defaults. The message limit
  // equals 32 * 1024 * 1024.
  ProbeBounds bounds;
  EXPECT_EQ(bounds.total, 10s);
  EXPECT_EQ(bounds.handshake, 3s);
  EXPECT_EQ(bounds.message_limit, 33554432u);
}

TEST_F(ProbeTest, SymlinkedSocketIsFollowed) {
  ScriptedAppServer server(io.get_executor(), socket, desktop_script({.pages = {page({"t"}, std::nullopt)}}));
  fs::path link = folder.path() / "link.sock";
  fs::create_symlink(socket, link);
  ProbeResult result = testing::run_until_done(io, probe(Endpoint{link}));
  EXPECT_EQ(result.error, std::nullopt);
  // The result keeps the path it was asked about, the link, and not the path the link resolves to.
  EXPECT_EQ(result.endpoint, Endpoint{link});
  EXPECT_EQ(result.loaded_thread_ids, (std::set<std::string>{"t"}));
}

TEST_F(ProbeTest, CancellationIsNotTurnedIntoAResult) {
  asio::cancellation_signal cancel;
  ScriptedAppServer server(io.get_executor(), socket, [&](ScriptedConnection& c) -> asio::awaitable<void> {
    co_await c.expect("initialize");
    // Emitted from the server's coroutine while the probe is waiting for its initialize answer.
    // Coroutines started by co_spawn react to terminal cancellation by default, so no extra
    // cancellation state is needed.
    cancel.emit(asio::cancellation_type::terminal);
    co_await c.hold();
  });
  std::exception_ptr error;
  asio::co_spawn(io, probe(Endpoint{socket}),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, ProbeResult) {
                   // The server's held connection may keep work outstanding, so run() is ended
                   // explicitly once the probe has completed.
                   error = e;
                   io.stop();
                 }));
  io.run();
  // Must be a fatal check, because rethrowing a null exception_ptr is undefined behaviour.
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

TEST_F(ProbeTest, ProbeAllKeepsTheEndpointsOrderAndRunsThemTogether) {
  fs::path slow = folder.path() / "slow.sock";
  fs::path missing = folder.path() / "missing.sock";
  // The first server answers only once the last one is being probed: probes one after the other would
  // leave the first waiting until its bound.
  Event last_started(io.get_executor());
  ScriptedAppServer slow_server(io.get_executor(), slow, [&](ScriptedConnection& c) -> asio::awaitable<void> {
    co_await last_started.wait();
    // Kept in a local so that the callable outlives the coroutine it starts, whose captures live
    // in the callable.
    auto script = testing::desktop_script({.user_agent = "slow"});
    co_await script(c);
  });
  ScriptedAppServer fast_server(io.get_executor(), socket, [&](ScriptedConnection& c) -> asio::awaitable<void> {
    last_started.set();
    auto script = testing::desktop_script({.user_agent = "fast"});
    co_await script(c);
  });
  // QUICK turns one-by-one probing into a timeout after 300ms instead of a hang. The missing
  // socket in the middle shows that a failure keeps its slot and leaves its neighbours alone.
  auto results = testing::run_until_done(io, probe_all({Endpoint{slow}, Endpoint{missing}, Endpoint{socket}}, QUICK));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].version, "slow");
  EXPECT_EQ(results[1].endpoint, Endpoint{missing});
  EXPECT_EQ(results[1].error, FailureKind::io);
  EXPECT_EQ(results[2].version, "fast");
  EXPECT_TRUE(testing::run_until_done(io, probe_all({})).empty());
}

// ---- choose

ProbeResult healthy(std::string path, std::set<std::string> loaded) { return {{path}, "v", std::move(loaded), std::nullopt}; }
// Same shape as a failed probe: an error, no version and no threads.
ProbeResult failed(std::string path) { return {{path}, "", {}, FailureKind::io}; }

// A result qualifies when it has no error and, if a thread is expected, when its loaded set
// contains that thread. With "t" expected, /a holding u and /b holding t leave just /b; if both
// hold t, two qualify and choose throws.
TEST(Choose, AcceptsExactlyOneQualifyingResult) {
  struct Case {
    const char* name;
    std::vector<ProbeResult> results;
    std::optional<std::string> expected;
    std::optional<std::string> chosen;  // path, or none when choose must fail
  };
  // The last row pairs an error with a loaded "t", showing that the error rules a result out even
  // when the thread matches.
  const std::vector<Case> cases = {
      {"nothing found", {}, std::nullopt, std::nullopt},
      {"one healthy", {healthy("/a", {})}, std::nullopt, "/a"},
      {"one failed", {failed("/a")}, std::nullopt, std::nullopt},
      {"failed and healthy", {failed("/a"), healthy("/b", {})}, std::nullopt, "/b"},
      {"two healthy", {healthy("/a", {"t"}), healthy("/b", {})}, std::nullopt, std::nullopt},
      {"two healthy, expected thread in one", {healthy("/a", {"u"}), healthy("/b", {"t"})}, "t", "/b"},
      {"two healthy, expected thread in both", {healthy("/a", {"t"}), healthy("/b", {"t"})}, "t", std::nullopt},
      {"one healthy without the expected thread", {healthy("/a", {"u"})}, "t", std::nullopt},
      {"expected thread only in a failed result", {ProbeResult{{"/a"}, "", {"t"}, FailureKind::timeout}}, "t", std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    if (test.chosen) {
      EXPECT_EQ(choose(test.results, test.expected).endpoint.socket_path, *test.chosen);
    } else {
      try {
        choose(test.results, test.expected);
        ADD_FAILURE() << "chose one";
      } catch (const Failure& f) {
        EXPECT_STREQ(f.what(), "Desktop instance is missing or ambiguous");
      }
    }
  }
}

// ---- discover

class FakeProcesses : public ProcessQueries {
 public:
  // A pid absent from the map yields nullopt, which is how a case simulates a query that fails.
  std::optional<long> parent_pid(pid_t pid) override {
    auto it = parents.find(pid);
    return it == parents.end() ? std::nullopt : std::optional<long>(it->second);
  }
  std::optional<std::string> command_path(pid_t pid) override {
    auto it = commands.find(pid);
    return it == commands.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::map<pid_t, long> parents;
  std::map<pid_t, std::string> commands;
};

// A pid that surely names no process: a child that has been reaped.
pid_t dead_pid() {
  pid_t child = ::fork();
  // _exit skips the exit handlers and stream flushing inherited from the test process. Until
  // waitpid reaps the child it stays a zombie that still occupies its pid.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// Starts from the state in which a marker would hold: both sockets exist, this process is recorded
// as a child of 4242, and 4242 runs from inside the app bundle. The tests then take pieces away.
class DiscoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::make_socket_file(paths.app_control_socket());
    testing::make_socket_file(paths.desktop_socket());
    processes.parents[self] = desktop_pid;
    processes.commands[desktop_pid] = "/Applications/Codex.app/Contents/MacOS/Codex";
  }
  void mark(const std::string& marker) { write_file_atomic(paths.desktop_owner(), marker); }
  // The parent is pasted in unquoted, so a case can pass a number, 4242.5 or a quoted "4242" and
  // get exactly that JSON type.
  std::string marker(pid_t pid, std::string parent, std::string app = "/Applications/Codex.app") {
    return R"({"pid": )" + std::to_string(pid) + R"(, "parentPid": )" + parent + R"(, "app": ")" + app + R"("})";
  }
  // Keeps discover's order, so comparing vectors also checks that the app control socket comes
  // first. The folder passed here must be the root that paths was built from.
  std::vector<fs::path> found() {
    std::vector<fs::path> out;
    for (const auto& e : discover(folder.path(), processes)) out.push_back(e.socket_path);
    return out;
  }

  testing::TempFolder folder;
  HostPaths paths = HostPaths::for_user(folder.path());
  FakeProcesses processes;
  // The test's own pid, so the wrapper named in a marker is a process that is really running.
  pid_t self = ::getpid();
  pid_t desktop_pid = 4242;
};

TEST_F(DiscoverTest, NoSocketsFindsNothing) {
  fs::remove(paths.app_control_socket());
  fs::remove(paths.desktop_socket());
  EXPECT_TRUE(found().empty());
  // An empty discovery carried on to choose ends in a Failure, not in an empty choice.
  EXPECT_THROW(choose({}, std::nullopt), Failure);
}

TEST_F(DiscoverTest, WithoutDesktopConfigBothSocketsCountWithoutAMarker) {
  EXPECT_EQ(found(), (std::vector<fs::path>{paths.app_control_socket(), paths.desktop_socket()}));
}

TEST_F(DiscoverTest, OnlySocketsCountAndSymlinksAreFollowed) {
  fs::remove(paths.app_control_socket());
  // An ordinary file now occupies the path, so existence alone is not enough to be listed.
  write_file_atomic(paths.app_control_socket(), "not a socket");
  EXPECT_EQ(found(), (std::vector<fs::path>{paths.desktop_socket()}));

  fs::path real = folder.path() / "real.sock";
  fs::rename(paths.desktop_socket(), real);
  fs::create_symlink(real, paths.desktop_socket());
  // The link's own path is reported, not real.sock.
  EXPECT_EQ(found(), (std::vector<fs::path>{paths.desktop_socket()}));

  fs::remove(real);  // a dangling link is no socket
  EXPECT_TRUE(found().empty());
}

// Once the config exists, the desktop socket is listed just when the marker's pid has the recorded
// parent and that parent runs from inside the recorded app. The app control socket is expected in
// every row, with or without a marker.
TEST_F(DiscoverTest, WithDesktopConfigTheSharedSocketNeedsAHoldingMarker) {
  fs::create_directories(paths.host);
  write_file_atomic(paths.desktop_config(), R"({"enabled": true})");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool kept;
  };
  // The lambdas run later, in the loop, after the state has been reset.
  const std::vector<Case> cases = {
      {"marker holds", [&] { mark(marker(self, std::to_string(desktop_pid))); }, true},
      {"nested program inside the bundle",
       [&] {
         // Still lies below /Applications/Codex.app/, so depth inside the bundle does not matter.
         processes.commands[desktop_pid] = "/Applications/Codex.app/Contents/Frameworks/Helper.app/Contents/MacOS/H";
         mark(marker(self, std::to_string(desktop_pid)));
       },
       true},
      {"no marker", [] {}, false},
      {"wrapper re-parented", [&] {
         // The marker still says 4242 while the process now reports parent 1, as after an orphan
         // is adopted, so the two disagree.
         processes.parents[self] = 1;
         mark(marker(self, std::to_string(desktop_pid)));
       },
       false},
      {"parent runs from a look-alike bundle", [&] {
         // Shares the text "/Applications/Codex.app" with the real bundle; a prefix comparison
         // that left out the following slash would accept it.
         processes.commands[desktop_pid] = "/Applications/Codex.app.old/Contents/MacOS/Codex";
         mark(marker(self, std::to_string(desktop_pid)));
       },
       false},
      {"parent is the bundle path itself", [&] {
         processes.commands[desktop_pid] = "/Applications/Codex.app";
         mark(marker(self, std::to_string(desktop_pid)));
       },
       false},
      {"parentPid as text", [&] { mark(marker(self, "\"" + std::to_string(desktop_pid) + "\"")); }, false},
      {"parentPid fractional", [&] { mark(marker(self, std::to_string(desktop_pid) + ".5")); }, false},
      {"wrapper gone", [&] { mark(marker(dead_pid(), std::to_string(desktop_pid))); }, false},
      {"parent query fails", [&] {
         // An unanswered query counts as a marker that does not hold, and so does the missing
         // command path in the next row.
         processes.parents.clear();
         mark(marker(self, std::to_string(desktop_pid)));
       },
       false},
      {"command query fails", [&] {
         processes.commands.clear();
         mark(marker(self, std::to_string(desktop_pid)));
       },
       false},
      {"app missing", [&] { mark(R"({"pid": )" + std::to_string(self) + R"(, "parentPid": 4242})"); }, false},
      {"malformed marker", [&] { mark("{\"pid\": "); }, false},
      {"marker not an object", [&] { mark("[]"); }, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Marker and maps outlive an iteration, so they are reset before arrange() edits them;
    // otherwise "no marker" would see the previous row's file. Removing a file that does not exist
    // is no error, which covers the first row.
    fs::remove(paths.desktop_owner());
    processes.parents = {{self, desktop_pid}};
    processes.commands = {{desktop_pid, "/Applications/Codex.app/Contents/MacOS/Codex"}};
    test.arrange();
    std::vector<fs::path> expected{paths.app_control_socket()};
    if (test.kept) expected.push_back(paths.desktop_socket());
    EXPECT_EQ(found(), expected);
  }
}

}  // namespace
}  // namespace velmora
