/*
 * Tests the program that stands between a desktop app and its app server, in the order it works:
 * find the app bundle among the parent processes, decide between sharing a server and handing over
 * to the app's own program, start or reuse the shared server, then copy lines between standard
 * input and output and the server's socket. The first steps run on fakes that record what they
 * were asked. The later ones use real files, shell scripts and pipes, with the scripted server on
 * its own thread because the calls under test block.
 */
#include "desktop/desktop_connector.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "support/desktop/scripted_app_server.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::ScriptedAppServer;
using testing::ScriptedConnection;
using testing::TempFolder;

// ---- finding the parent app ----

// A scripted process table that records which processes were asked for.
struct FakeProcesses {
  std::map<pid_t, ProcessRow> rows;
  std::vector<pid_t> asked;
  // The returned function refers to this object, which has to outlive it. The pid is recorded
  // before the lookup, so `asked` also shows processes that were not found.
  ProcessRowQuery query() {
    return [this](pid_t pid) -> std::optional<ProcessRow> {
      asked.push_back(pid);
      auto it = rows.find(pid);
      if (it == rows.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST(ParentApp, FindsTheFirstBundleAmongTheAncestors) {
  struct Case {
    const char* name;
    std::map<pid_t, ProcessRow> rows;
    std::optional<std::string> expected;
    std::vector<pid_t> asked;
  };
  // The walk goes from 40 upwards and stops at the first command path with a folder ending in
  // ".app". In the nested case the outer ChatGPT.app wins over CodexCLI.app further down the path,
  // and "x.apple" does not count. A parent of 1 ends the walk without a query, while the missing
  // 39 is asked for and then ends it.
  const std::vector<Case> cases = {
      {"direct parent", {{40, {30, "/Applications/Codex.app/Contents/MacOS/Codex"}}}, "/Applications/Codex.app", {40}},
      {"outermost bundle of a nested program",
       {{40, {30, "/Applications/ChatGPT.app/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex"}}},
       "/Applications/ChatGPT.app",
       {40}},
      {"grandparent, command path with blanks",
       {{40, {39, "/bin/zsh"}}, {39, {38, "/Applications/My Terminal.app/Contents/MacOS/My Terminal"}}},
       "/Applications/My Terminal.app",
       {40, 39}},
      {"a name that only contains .app", {{40, {1, "/opt/x.apple/bin/tool"}}}, std::nullopt, {40}},
      {"process 1 is never examined", {{40, {1, "/bin/sh"}}, {1, {0, "/Applications/Launchd.app/x"}}}, std::nullopt, {40}},
      {"a vanished ancestor ends the walk", {{40, {39, "/bin/sh"}}}, std::nullopt, {40, 39}},
  };
  for (const auto& c : cases) {
    FakeProcesses processes;
    processes.rows = c.rows;
    auto found = parent_app(processes.query(), 40);
    EXPECT_EQ(found ? std::optional<std::string>(found->string()) : std::nullopt, c.expected) << c.name;
    EXPECT_EQ(processes.asked, c.asked) << c.name;
  }
}

TEST(ParentApp, ExaminesAtMostEightProcesses) {
  FakeProcesses processes;
  // Twenty rows, 100 down to 81, each with its parent one lower, so that the walk stops at its own
  // limit and not for want of rows.
  for (pid_t pid = 100; pid > 80; --pid) processes.rows[pid] = {pid - 1, "/usr/bin/tool"};
  processes.rows[92] = {91, "/Applications/Codex.app/Contents/MacOS/Codex"};  // the ninth
  EXPECT_FALSE(parent_app(processes.query(), 100));
  EXPECT_EQ(processes.asked, (std::vector<pid_t>{100, 99, 98, 97, 96, 95, 94, 93}));
  processes.rows[93] = {92, "/Applications/Codex.app/Contents/MacOS/Codex"};  // the eighth
  EXPECT_EQ(parent_app(processes.query(), 100), fs::path("/Applications/Codex.app"));
}

TEST(ParentApp, RelativePathsAreTakenAgainstTheCurrentFolderAndLinksResolved) {
  TempFolder folder;
  fs::create_directories(folder.path() / "real" / "Codex.app" / "Contents" / "MacOS");
  fs::create_directory_symlink(folder.path() / "real" / "Codex.app", folder.path() / "Linked.app");
  FakeProcesses processes;
  processes.rows[40] = {30, (folder.path() / "Linked.app" / "Contents" / "MacOS" / "Codex").string()};
  // The expected path is made canonical as well, because the temporary folder may itself lie
  // behind a link, as it does on macOS.
  EXPECT_EQ(parent_app(processes.query(), 40), fs::canonical(folder.path() / "real" / "Codex.app"));

  auto previous = fs::current_path();
  fs::current_path(folder.path());
  processes.rows[40] = {30, "real/Codex.app/Contents/MacOS/Codex"};
  auto found = parent_app(processes.query(), 40);
  // The current folder belongs to the whole process, so it is put back before the check; otherwise
  // later tests would run in the temporary folder.
  fs::current_path(previous);
  EXPECT_EQ(found, fs::canonical(folder.path() / "real" / "Codex.app"));
}

TEST(ProcessRowText, SplitsAtTheFirstRunOfBlanks) {
  // The leading blanks are skipped, the digits are the parent's pid, and after the next run of
  // blanks the rest is the command, with its inner blanks kept and the newline dropped.
  auto row = parse_process_row("  4242 /Applications/My App.app/Contents/MacOS/My App\n");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->parent_pid, 4242);
  EXPECT_EQ(row->command, "/Applications/My App.app/Contents/MacOS/My App");
  // Each of these lacks the number or the command, or has a first word that is not wholly digits,
  // like "12x".
  for (const char* bad : {"", "   \n", "4242", "  4242  \n", "abc /bin/sh", "12x /bin/sh"})
    EXPECT_FALSE(parse_process_row(bad)) << bad;
}

// ---- the decision ----

const std::string CODEX_APP = "/Applications/Codex.app";
const std::string CODEX_CLI = "/Applications/Codex.app/Contents/Resources/codex";
const std::string CHATGPT_APP = "/Applications/ChatGPT.app";
const std::string CHATGPT_CLI = "/Applications/ChatGPT.app/Contents/Resources/codex";

// `enabled` is any JSON value, so that a case can pass the number 1 and show that it does not
// count as true.
bj::object configured(bj::value enabled) {
  return {{"enabled", enabled}, {"app", CODEX_APP}, {"cli", CODEX_CLI}, {"wrapper", "/Applications/V.app/Contents/MacOS/v"}};
}

// Stands in for the check of an app bundle: it knows two apps, refuses others, and records each
// call. The function it returns refers to this object, so the object has to stay alive while
// decide() runs.
struct FakeVerifier {
  std::vector<std::string> verified;
  AppVerifier function() {
    return [this](const fs::path& app) -> fs::path {
      verified.push_back(app.string());
      if (app == CODEX_APP) return CODEX_CLI;
      if (app == CHATGPT_APP) return CHATGPT_CLI;
      throw Refusal("所选应用不是官方 Codex");
    };
  }
};

TEST(Decide, ChoosesBetweenSharingAndHandingOver) {
  using Args = std::vector<std::string>;
  struct Case {
    const char* name;
    bj::object config;
    std::optional<fs::path> parent;
    Args args;
    bool share;
    std::string program;
    std::vector<std::string> verified;
  };
  // Sharing needs all of these at once: `enabled` is the boolean true, the parent is the
  // configured app, "app-server" is a whole argument, and no hand-over word such as "generate-ts"
  // or "daemon" is. If one is missing, the call is handed over, to the configured program or,
  // under another app, to the one the verifier returns. The last column shows that only a
  // different app is put to the verifier.
  const std::vector<Case> cases = {
      {"the configured app asks for its app server", configured(true), CODEX_APP, {"app-server"}, true, CODEX_CLI, {}},
      {"with its own transport options", configured(true), CODEX_APP, {"app-server", "--stdio", "--listen", "stdio://"},
       true, CODEX_CLI, {}},
      {"another command", configured(true), CODEX_APP, {"exec", "hello"}, false, CODEX_CLI, {}},
      {"a hand-over word beside app-server", configured(true), CODEX_APP, {"app-server", "generate-ts"}, false, CODEX_CLI, {}},
      {"daemon", configured(true), CODEX_APP, {"daemon", "app-server"}, false, CODEX_CLI, {}},
      {"words only as whole arguments", configured(true), CODEX_APP, {"--app-server", "app-server=1"}, false, CODEX_CLI, {}},
      {"hand-over words only as whole arguments", configured(true), CODEX_APP, {"app-server", "generate-ts-x"}, true,
       CODEX_CLI, {}},
      {"entry switched off", configured(false), CODEX_APP, {"app-server"}, false, CODEX_CLI, {}},
      {"enabled is not a boolean", configured(1), CODEX_APP, {"app-server"}, false, CODEX_CLI, {}},
      {"no bundle among the ancestors", configured(true), std::nullopt, {"app-server"}, false, CODEX_CLI, {}},
      {"another genuine app gets its own program", configured(true), CHATGPT_APP, {"app-server"}, false, CHATGPT_CLI,
       {CHATGPT_APP}},
  };
  for (const auto& c : cases) {
    FakeVerifier verifier;
    auto decision = decide(c.config, c.parent, c.args, verifier.function());
    EXPECT_EQ(decision.share, c.share) << c.name;
    EXPECT_EQ(decision.program, c.program) << c.name;
    EXPECT_EQ(verifier.verified, c.verified) << c.name;
  }
}

TEST(Decide, Refusals) {
  FakeVerifier verifier;
  try {
    decide({}, fs::path(CODEX_APP), {"app-server"}, verifier.function());
    ADD_FAILURE() << "an empty configuration was accepted";
  } catch (const Refusal& e) {
    EXPECT_STREQ(e.what(), "雁屏桌面共享入口尚未配置");
  }
  // The empty configuration is refused before an app is looked at, even though the parent here is
  // one the verifier knows.
  EXPECT_TRUE(verifier.verified.empty());
  try {
    decide(configured(true), fs::path("/System/Applications/Utilities/Terminal.app"), {"exec"}, verifier.function());
    ADD_FAILURE() << "an unverified parent app was accepted";
  } catch (const Refusal& e) {
    EXPECT_STREQ(e.what(), "所选应用不是官方 Codex");
  }
  bj::object without_cli{{"enabled", true}, {"app", CODEX_APP}};
  EXPECT_THROW(decide(without_cli, std::nullopt, {"exec"}, verifier.function()), Failure);
}

TEST(ServerArguments, DropTheAppsTransportAndListenOnTheSharedSocket) {
  using Args = std::vector<std::string>;
  const fs::path socket = "/h/Library/Application Support/Orrinvale/desktop.sock";
  const std::string listen = "unix:///h/Library/Application Support/Orrinvale/desktop.sock";
  EXPECT_EQ(server_arguments({"app-server", "--stdio", "--listen", "stdio://", "--foo"}, socket),
            (Args{"app-server", "--foo", "--listen", listen}));
  // A "--listen" at the very end has no value to take with it and is dropped alone.
  EXPECT_EQ(server_arguments({"app-server", "--listen"}, socket), (Args{"app-server", "--listen", listen}));
  // Only the first "--stdio" and the first "--listen" with its value are removed: "--listen a"
  // goes, the second "--stdio" and "--listen b" stay, and the shared address is added at the end.
  EXPECT_EQ(server_arguments({"app-server", "--stdio", "--stdio", "--listen", "a", "--listen", "b"}, socket),
            (Args{"app-server", "--stdio", "--listen", "b", "--listen", listen}));
  // The joined form "--listen=x" is another word and stays untouched.
  EXPECT_EQ(server_arguments({"--listen=x", "app-server"}, socket), (Args{"--listen=x", "app-server", "--listen", listen}));
}

TEST(InitializedNotification, OnlyAnObjectWhoseMethodIsInitialized) {
  struct Case {
    std::string line;
    bool expected;
  };
  const std::vector<Case> cases = {
      {R"({"method":"initialized"})", true},
      {R"(  {"method": "initialized", "params": {"x": [1, 2.5, null, true]}})", true},
      {R"({"id": 3, "method": "initialized"})", true},
      {R"({"method":"\u0069nitialized"})", true},
      {R"({"\u006dethod":"initialized"})", true},
      {R"({"method":"initialize"})", false},
      {R"({"method":"initialized2"})", false},
      {R"({"methods":"initialized"})", false},
      {R"({"params":{"method":"initialized"}})", false},
      {R"({"method":["initialized"]})", false},
      {R"({"method":"initialized","method":"other"})", false},
      {R"({"method":"other","method":"initialized"})", true},
      {R"(["initialized"])", false},
      {R"("initialized")", false},
      {R"({"method":"initialized")", false},
      {R"({"method":"initialized"} trailing)", false},
      {"", false},
      {"initialized", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_initialized_notification(c.line), c.expected) << c.line;
}

// ---- the owner marker ----

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Keeps the permission bits and the set-id and sticky bits, and drops the file type that st_mode
  // also carries.
  return st.st_mode & 07777;
}

TEST(OwnerMarker, WrittenAtomicallyInKeyOrder) {
  TempFolder folder;
  auto paths = HostPaths::for_user(folder.path());
  fs::create_directories(paths.base);
  write_owner_marker(paths, 4242, 17, "/Applications/Codex.app");
  // The exact text is compared, so the key order and the blanks after colons and commas are part
  // of the format.
  EXPECT_EQ(read_file(paths.desktop_owner()), R"({"pid": 4242, "parentPid": 17, "app": "/Applications/Codex.app"})");
  EXPECT_EQ(mode_of(paths.desktop_owner()), 0600u);
  // The temporary name must not be left behind, and the second write below must replace the first
  // marker completely.
  EXPECT_FALSE(fs::exists(paths.base / "desktop-owner.tmp"));
  write_owner_marker(paths, 4243, 18, "/Applications/Codex.app");
  EXPECT_EQ(read_file(paths.desktop_owner()), R"({"pid": 4243, "parentPid": 18, "app": "/Applications/Codex.app"})");
}

// ---- the probe and the shared server's start ----

// A scripted server on an event loop of its own thread, so blocking calls of the test can reach it.
class ServerThread {
 public:
  // The server is built on the caller's thread before the loop's thread starts, so the two never
  // touch it at once. The work guard keeps run() from returning while there is nothing to do.
  ServerThread(fs::path socket, ScriptedAppServer::Script script,
               ScriptedAppServer::Mode mode = ScriptedAppServer::Mode::websocket)
      : guard_(asio::make_work_guard(io_)) {
    server_.emplace(io_.get_executor(), std::move(socket), std::move(script), mode);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ServerThread() {
    guard_.reset();
    io_.stop();
    // The order matters: the loop is stopped and its thread joined first, so that the server is
    // destroyed when no handler can still be using it.
    thread_.join();
    server_.reset();
  }
  // Read on the server's thread.
  template <typename F>
  auto inspect(F f) {
    // Blocks until the loop's thread has run `f`, which is why the posted handler may refer to
    // these locals. Calling it from that thread itself would wait forever.
    std::promise<decltype(f(*server_))> result;
    asio::post(io_, [&] { result.set_value(f(*server_)); });
    return result.get_future().get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::optional<ScriptedAppServer> server_;
  std::thread thread_;
};

// A server that accepts and then does nothing more, for tests in which only the connection counts.
ScriptedAppServer::Script hold_script() {
  return [](ScriptedConnection& c) -> asio::awaitable<void> { co_await c.hold(); };
}

TEST(Available, AnswersWhetherAWebSocketOpens) {
  TempFolder folder;
  EXPECT_FALSE(available(folder.path() / "missing.sock"));
  // A socket file with nobody listening, such as an ended server leaves behind, must count as no
  // server, just like a missing file.
  testing::make_socket_file(folder.path() / "stale.sock");
  EXPECT_FALSE(available(folder.path() / "stale.sock"));
  {
    ServerThread server(folder.path() / "ws.sock", hold_script());
    EXPECT_TRUE(available(folder.path() / "ws.sock"));
  }
  {
    ServerThread server(folder.path() / "reject.sock", hold_script(), ScriptedAppServer::Mode::reject);
    // Something answers here but refuses the WebSocket, which is reported as a failure and not as
    // "no server".
    EXPECT_THROW(available(folder.path() / "reject.sock"), Failure);
  }
  {
    ServerThread server(folder.path() / "silent.sock", hold_script(), ScriptedAppServer::Mode::silent);
    EXPECT_FALSE(available(folder.path() / "silent.sock"));  // after the 1 s bound
  }
}

class SharedServerTest : public ::testing::Test {
 protected:
  TempFolder folder;
  // Initialized from `folder`, so it has to come after it.
  HostPaths paths = HostPaths::for_user(folder.path());

  fs::path script(const std::string& name, const std::string& body) {
    fs::path p = folder.path() / name;
    write_file_atomic(p, "#!/bin/sh\n" + body + "\n");
    // The script is run directly through its #! line, so it needs the execute permission.
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
};

TEST_F(SharedServerTest, AServerThatExitsAtOnceFailsTheStartAndLogs) {
  // Exits with status 0 on purpose: a server that ends before it answers is a failed start
  // whatever its status. It prints to both streams to show that both reach the log.
  auto program = script("quits", "echo \"started with $*\"; echo oops >&2; exit 0");
  try {
    ensure_shared_server(paths, program, {"app-server", "--stdio"});
    ADD_FAILURE() << "no failure";
  } catch (const Refusal& e) {
    EXPECT_STREQ(e.what(), "Codex 桌面服务启动失败");
  }
  EXPECT_EQ(mode_of(paths.base), 0700u);
  EXPECT_EQ(mode_of(paths.base / "startup.lock"), 0600u);
  EXPECT_EQ(mode_of(paths.base / "server.log"), 0600u);
  // The logged arguments also show that "--stdio" was removed and the shared socket's address
  // added.
  EXPECT_EQ(read_file(paths.base / "server.log"),
            "started with app-server --listen unix://" + paths.desktop_socket().string() + "\noops\n");
  // The lock was released: another start takes it again, and the log is appended to.
  EXPECT_THROW(ensure_shared_server(paths, program, {"app-server"}), Refusal);
  auto log = read_file(paths.base / "server.log");
  ASSERT_TRUE(log);
  // Each start logs two lines, so four after two starts show that the second did not truncate the
  // file.
  EXPECT_EQ(std::count(log->begin(), log->end(), '\n'), 4);
}

TEST_F(SharedServerTest, AProgramThatCannotStartIsASystemError) {
  EXPECT_THROW(ensure_shared_server(paths, folder.path() / "missing", {"app-server"}), Failure);
}

TEST_F(SharedServerTest, AServerThatAnswersIsReused) {
  // The scripted server needs the folder to exist before it can create its socket there.
  fs::create_directories(paths.base);
  ServerThread server(paths.desktop_socket(), hold_script());
  // The script would leave a ".ran" file next to itself, so the missing file below shows that it
  // was never run.
  auto program = script("never", "echo started >> \"$0.ran\"");
  ensure_shared_server(paths, program, {"app-server"});
  EXPECT_FALSE(fs::exists(program.string() + ".ran"));
  // One connection in all: a single probe was enough to find the server.
  EXPECT_EQ(server.inspect([](ScriptedAppServer& s) { return s.connections(); }), 1);
}

// ---- proxying ----

struct Pipe {
  // -1 marks a closed end. It makes closing twice harmless, which the tests rely on, since both
  // they and Drain close the same write end.
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  void put(std::string_view text) {
    // A write may take only part of the text, so the rest is tried again. When the pipe is full
    // this blocks until someone reads.
    while (!text.empty()) {
      ssize_t n = ::write(write, text.data(), text.size());
      if (n <= 0) throw std::runtime_error("write");
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
};

// Collects everything written to a pipe on a thread of its own; ends when the pipe's write end is closed
// (by finish(), or at destruction when a test ended early).
class Drain {
 public:
  // The thread starts in the initializer list and uses the lock, the condition and the text at
  // once. That works because `thread_` is declared last and the others are built before it.
  explicit Drain(Pipe& pipe) : pipe_(pipe), thread_([this] {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(pipe_.read, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard guard(lock_);
        text_.append(buf, static_cast<std::size_t>(n));
        changed_.notify_all();
      }
    }) {}
  ~Drain() {
    // The reader leaves its loop only when the write end is closed, so closing comes before the
    // join, which would otherwise hang. After finish() the thread is no longer joinable and the
    // join is skipped.
    pipe_.close_write();
    if (thread_.joinable()) thread_.join();
  }
  // Waits (at most 30 s) until `lines` whole lines have arrived.
  void wait_for_lines(std::size_t lines) {
    std::unique_lock guard(lock_);
    // The bound lets a test with missing replies go on to its checks instead of hanging; the
    // caller is not told which of the two ended the wait.
    changed_.wait_for(guard, std::chrono::seconds(30),
                      [&] { return static_cast<std::size_t>(std::count(text_.begin(), text_.end(), '\n')) >= lines; });
  }
  std::string finish() {
    pipe_.close_write();
    thread_.join();
    // Read without the lock, as the thread that wrote it has been joined.
    return text_;
  }

 private:
  Pipe& pipe_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::string text_;
  std::thread thread_;
};

// Closes standard input once the replies the test waits for have come out: the end of input ends the
// proxy, and replies still on their way then are not written.
class InputCloser {
 public:
  InputCloser(Pipe& in, Drain& drain, std::size_t lines)
      : thread_([&in, &drain, lines] {
          drain.wait_for_lines(lines);
          in.close_write();
        }) {}
  // The thread refers to the pipe and the drain, so the join in this destructor has to run before
  // either goes away; the tests put the closer in an inner block for that.
  ~InputCloser() { thread_.join(); }

 private:
  std::thread thread_;
};

// The server counts a clean close when its side of the handshake has run, which may be just after the
// proxy returns.
int clean_closes_after_a_while(ServerThread& server) {
  // Polls until the first clean close or the deadline. A count of 0 after 10 s is returned as it
  // is and fails the caller's check.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int closes = 0;
  while ((closes = server.inspect([](ScriptedAppServer& s) { return s.clean_closes(); })) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return closes;
}

// Echoes every message back as "echo:<message>", or "unparsed" for one that is not JSON.
ScriptedAppServer::Script echo_script() {
  return [](ScriptedConnection& c) -> asio::awaitable<void> {
    for (;;) {
      // The reply is chosen in the try block or its handler but sent after both, because co_await
      // is not allowed inside a handler.
      std::string reply;
      try {
        auto v = co_await c.receive();
        reply = "echo:" + json::write(v);
      } catch (const boost::system::system_error& e) {
        // Compares categories and not single codes, so that other JSON parse errors count as well.
        // Everything else, such as a closed connection, is thrown on and ends the script.
        if (e.code().category() != make_error_code(bj::error::syntax).category() &&
            e.code().category() != make_error_code(bj::error::incomplete).category())
          throw;
        reply = "unparsed";
      }
      co_await c.send_text(reply);
    }
  };
}

TEST(ProxyLines, LinesPassBothWaysOneMessageEach) {
  TempFolder folder;
  ServerThread server(folder.path() / "s.sock", echo_script());
  Pipe in, out;
  // Five messages: the empty line is sent as an empty one, "\r" stays part of its line, and the
  // end of input ends the last. All of it fits in the pipe, so it can be written before anyone
  // reads.
  in.put("{\"id\":1,\"method\":\"initialize\"}\n\n{\"method\":\"initialized\"}\nnot json\r\n\"last\"");
  // Declared after the pipes, so it is destroyed first and closes a write end that still exists.
  Drain drain(out);
  int markers = 0;
  {
    // The last line has no newline: it goes out at the end of input, and its echo may come too late.
    InputCloser closer(in, drain, 4);
    proxy_lines(folder.path() / "s.sock", in.read, out.write, [&] { ++markers; });
  }
  out.close_write();
  EXPECT_EQ(markers, 1);
  auto received = server.inspect([](ScriptedAppServer& s) { return s.received(); });
  EXPECT_EQ(received, (std::vector<std::string>{R"({"id":1,"method":"initialize"})", "", R"({"method":"initialized"})",
                                                "not json\r", R"("last")"}));
  std::string first = "echo:{\"id\":1,\"method\":\"initialize\"}\nunparsed\necho:{\"method\":\"initialized\"}\nunparsed\n";
  std::string written = drain.finish();
  // Either output is right, because the input was closed after four replies and the fifth may not
  // have made it.
  EXPECT_TRUE(written == first || written == first + "echo:\"last\"\n") << written;
  EXPECT_EQ(clean_closes_after_a_while(server), 1);
}

// A line longer than a part leaves in frames, cut only between characters, and arrives as one message;
// its long echo comes back as one line.
TEST(ProxyLines, LongLinesPassInPartsAndArriveWhole) {
  TempFolder folder;
  ServerThread server(folder.path() / "s.sock", echo_script());
  // The repeated group takes 1+2+3+4 = 10 bytes, so with its quotes the line ends up 716802 bytes
  // long, and a cut at a fixed byte count could fall inside a character.
  std::string line = "\"";
  while (line.size() < 700 * 1024) line += "a\u00e9\u20ac\U0001F600";  // characters of 1 to 4 bytes
  line += "\"";
  const std::string short_line = R"({"method":"b"})";
  Pipe in, out;
  Drain drain(out);
  {
    InputCloser closer(in, drain, 2);
    // The line is far larger than a pipe holds, so put() blocks until the proxy reads; called on
    // this thread before proxy_lines, it would never return.
    std::thread writer([&] { in.put(line + "\n" + short_line + "\n"); });
    proxy_lines(folder.path() / "s.sock", in.read, out.write, [] {});
    writer.join();
  }
  out.close_write();
  auto received = server.inspect([](ScriptedAppServer& s) { return s.received(); });
  // EXPECT_TRUE with a plain comparison keeps a failure from printing hundreds of kilobytes.
  EXPECT_TRUE(received == (std::vector<std::string>{line, short_line})) << received.size();
  EXPECT_TRUE(drain.finish() == "echo:" + json::write(json::parse(line)) + "\necho:" + short_line + "\n");
}

// Input the event loop cannot watch (a regular file, /dev/null) is read all the same.
TEST(ProxyLines, InputFromAFileOrDevNullIsReadToItsEnd) {
  TempFolder folder;
  // The last line has no newline, so it counts only if the end of the file completes it.
  write_file_atomic(folder.path() / "input", "{\"method\":\"a\"}\n[1]");
  const std::vector<std::pair<fs::path, std::vector<std::string>>> cases = {
      {folder.path() / "input", {R"({"method":"a"})", "[1]"}},
      {"/dev/null", {}},
  };
  for (const auto& [path, lines] : cases) {
    const fs::path socket = folder.path() / (path.filename().string() + ".sock");
    ServerThread server(socket, echo_script());
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    Pipe out;
    Drain drain(out);
    proxy_lines(socket, in, out.write, [] {});
    ::close(in);
    // Waiting for the clean close first makes sure the server has read everything before its list
    // is compared. For /dev/null the list is empty, yet the connection is still opened and closed
    // in order.
    EXPECT_EQ(clean_closes_after_a_while(server), 1) << path;
    EXPECT_EQ(server.inspect([](ScriptedAppServer& s) { return s.received(); }), lines) << path;
  }
}

TEST(ProxyLines, EveryInitializedNotificationRewritesTheMarker) {
  TempFolder folder;
  ServerThread server(folder.path() / "s.sock", echo_script());
  Pipe in, out;
  in.put("{\"method\":\"a\"}\n{\"method\":\"initialized\"}\n{\"method\":\"initialized\"}\n[1]\n");
  Drain drain(out);
  int markers = 0;
  {
    InputCloser closer(in, drain, 4);
    proxy_lines(folder.path() / "s.sock", in.read, out.write, [&] { ++markers; });
  }
  out.close_write();
  // The callback runs once for each "initialized" line and not just for the first, and the lines
  // themselves are still passed on.
  EXPECT_EQ(markers, 2);
  EXPECT_EQ(drain.finish(),
            "echo:{\"method\":\"a\"}\necho:{\"method\":\"initialized\"}\necho:{\"method\":\"initialized\"}\necho:[1]\n");
  EXPECT_EQ(clean_closes_after_a_while(server), 1);
}

TEST(ProxyLines, InvalidUtf8EndsWithAnError) {
  TempFolder folder;
  // The server may read the line sent before the bad one only after the proxy has ended.
  std::promise<void> first_read;
  // The promise is declared before the server and so outlives the thread that sets it.
  auto first = first_read.get_future();
  ServerThread server(folder.path() / "s.sock", [&first_read](ScriptedConnection& c) -> asio::awaitable<void> {
    co_await c.receive();
    first_read.set_value();
    co_await c.hold();
  });
  Pipe in, out;
  in.put("{\"method\":\"a\"}\n\xff\xfe\n{\"method\":\"b\"}\n");
  try {
    proxy_lines(folder.path() / "s.sock", in.read, out.write, [] {});
    ADD_FAILURE() << "no failure";
  } catch (const Failure& e) {
    EXPECT_NE(std::string(e.what()).find("UTF-8"), std::string::npos) << e.what();
  }
  ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto received = server.inspect([](ScriptedAppServer& s) { return s.received(); });
  // The bad line and the valid one after it never reach the server, while the line before them
  // does.
  EXPECT_EQ(received, (std::vector<std::string>{R"({"method":"a"})"}));
}

TEST(ProxyLines, AFailedMarkerWriteEndsTheProxy) {
  TempFolder folder;
  ServerThread server(folder.path() / "s.sock", echo_script());
  Pipe in, out;
  in.put("{\"method\":\"initialized\"}\n");  // input stays open
  // The server goes on echoing and the input stays open, so the exception from the callback is the
  // only thing that can end the call.
  EXPECT_THROW(proxy_lines(folder.path() / "s.sock", in.read, out.write, [] { throw Failure(FailureKind::io, "disk full"); }),
               Failure);
}

TEST(ProxyLines, HowTheServerEndsDecidesTheOutcome) {
  TempFolder folder;
  {  // An orderly close ends the proxy normally while standard input stays open.
    ServerThread server(folder.path() / "a.sock", [](ScriptedConnection& c) -> asio::awaitable<void> {
      co_await c.send_text("bye");
      co_await c.close();
    });
    Pipe in, out;
    Drain drain(out);
    // Nothing is written to `in` and it is never closed, so only the server's close can make this
    // return.
    proxy_lines(folder.path() / "a.sock", in.read, out.write, [] {});
    out.close_write();
    EXPECT_EQ(drain.finish(), "bye\n");
  }
  {  // A dropped connection is an error.
    ServerThread server(folder.path() / "b.sock", [](ScriptedConnection& c) -> asio::awaitable<void> {
      co_await c.send_text("partial");
      throw boost::system::system_error(asio::error::connection_reset);
    });
    Pipe in, out;
    Drain drain(out);
    EXPECT_THROW(proxy_lines(folder.path() / "b.sock", in.read, out.write, [] {}), Failure);
    out.close_write();
    // What arrived before the connection broke is still written out as a full line.
    EXPECT_EQ(drain.finish(), "partial\n");
  }
  {  // Nothing listening.
    Pipe in, out;
    EXPECT_THROW(proxy_lines(folder.path() / "none.sock", in.read, out.write, [] {}), Failure);
  }
}

TEST(ProxyLines, MessagesUpTo32MiBPassAndLargerOnesEndTheProxy) {
  TempFolder folder;
  const std::size_t limit = PROXY_MESSAGE_LIMIT;
  ServerThread server(folder.path() / "s.sock", [limit](ScriptedConnection& c) -> asio::awaitable<void> {
    // A message of exactly the limit must pass, and one byte more must not.
    co_await c.send_text(std::string(limit, 'a'));
    co_await c.send_text(std::string(limit + 1, 'b'));
    co_await c.hold();
  });
  Pipe in, out;
  Drain drain(out);
  EXPECT_THROW(proxy_lines(folder.path() / "s.sock", in.read, out.write, [] {}), Failure);
  out.close_write();
  std::string text = drain.finish();
  // The larger one may have begun to pass (frames are written as they come) but never ends as a line.
  ASSERT_GT(text.size(), limit);
  EXPECT_EQ(text.find_first_not_of('a'), limit);
  EXPECT_EQ(text[limit], '\n');
  EXPECT_EQ(text.find_first_not_of('b', limit + 1), std::string::npos);
  // At most the first message, its newline and `limit` bytes of the second, which makes 2 * limit
  // + 1; the byte that breaks the limit is never written.
  EXPECT_LE(text.size(), 2 * limit + 1);
}

TEST(ProxyLines, AReaderThatWentAwayIsAnError) {
  TempFolder folder;
  ServerThread server(folder.path() / "s.sock", echo_script());
  Pipe in, out;
  // Writing to a pipe without a reader fails with EPIPE and also raises SIGPIPE, which ends the
  // process by default, so the Failure can be seen only where that signal is ignored or blocked.
  out.close_read();
  in.put("{\"method\":\"a\"}\n");
  EXPECT_THROW(proxy_lines(folder.path() / "s.sock", in.read, out.write, [] {}), Failure);
}

}  // namespace
}  // namespace velmora
