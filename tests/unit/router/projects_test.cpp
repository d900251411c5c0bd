// Projects: the project list and thread parameters from the desktop's state file, the folder listing,
// project creation with its operations file, the open command and the trust conversation (scripted
// and real desktop app server), and the router's project methods.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "router/router.hpp"
#include "files/uploads.hpp"
#include "projects/project_creation.hpp"
#include "projects/projects.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "desktop/desktop_integration.hpp"
#include "support/files/loop_driver.hpp"
#include "support/router/memory_link.hpp"
#include "support/desktop/real_app_server.hpp"
#include "support/desktop/scripted_app_server.hpp"
#include "support/file_size_limit.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScriptedAppServer;
using testing::ScriptedConnection;

const fs::path REPO_ROOT = fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path();

void write(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text of the Refusal or Failure `op` throws ("" when it throws nothing), and its kind.
template <typename F>
std::pair<std::string, std::string> failure_of(F op) {
  try {
    op();
  } catch (const Refusal& r) {
    return {"refusal", r.what()};
  } catch (const Failure& f) {
    return {std::string(to_string(f.kind())), f.what()};
  }
  return {"", ""};
}

// Records every command and answers with a scripted outcome.
class RecordingCommands : public Commands {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
    std::chrono::milliseconds timeout;
  };
  CommandResult run(const std::string& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds timeout) override {
    std::lock_guard guard(lock);
    calls.push_back({program, args, timeout});
    if (fail_start) throw Failure(FailureKind::command, "Cannot run " + program);
    if (overrun) throw Failure(FailureKind::timeout, "Command timed out: " + program);
    return {status, "", ""};
  }
  std::mutex lock;
  std::vector<Call> calls;
  int status = 0;
  bool fail_start = false;
  bool overrun = false;
};

// The process's project creation driven from the test's thread: a loop of its own, its steps on a
// worker.
class TestCreation {
 public:
  explicit TestCreation(ProjectCreation::Options options) : creation_(std::move(options)) {}
  bj::object create(const HostPaths& paths, const bj::value& params) {
    return driver_.run(creation_.create(driver_.workers(), paths, params));
  }
  bj::object status(const HostPaths& paths, const bj::value& params) {
    return driver_.run(creation_.status(driver_.workers(), paths, params));
  }
  bj::object removals(const HostPaths& paths) { return creation_.removals(paths); }

 private:
  testing::LoopDriver driver_;
  ProjectCreation creation_;
};

class ProjectsTest : public ::testing::Test {
 protected:
  ProjectsTest() : paths(HostPaths::for_user(folder.path() / "home")) {
    fs::create_directories(paths.home);
    // Canonical, so that resolved paths compare as written.
    paths = HostPaths::for_user(fs::canonical(paths.home));
    write_state(bj::object{});
  }

  ProjectCreation::Options options() {
    ProjectCreation::Options o;
    o.commands = &commands;
    o.clock = [this] { return now; };
    o.open_command = macos_folder_open;
    o.trust.open = 5s;
    o.trust.wait = 5s;
    return o;
  }

  void write_state(const bj::value& state) { write(paths.state, bj::serialize(state)); }
  fs::path make_folder(const std::string& name) {
    fs::path p = paths.home / name;
    fs::create_directories(p);
    return p;
  }
  bj::object create(TestCreation& c, const fs::path& folder, std::string request_id) {
    bj::value params = bj::object{{"path", folder.string()}, {"requestId", request_id}};
    return c.create(paths, params);
  }
  bj::object operations() { return bj::parse(slurp(project_operations_file(paths))).as_object(); }
  // Siblings of the operations file left in the base folder.
  int siblings() {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(paths.base)) n += entry.path().extension() == ".tmp";
    return n;
  }

  testing::TempFolder folder;
  HostPaths paths;
  RecordingCommands commands;
  double now = 1765900000.25;
};

// ---- the state file ----

TEST_F(ProjectsTest, ProjectListFollowsTheOrderThenTheFile) {
  bj::value state = bj::parse(R"({
    "local-projects": {"la": {"id": "a", "rootPaths": ["/p/a"], "extra": 1},
                       "lb": {"id": "b", "rootPaths": ["/p/b"]},
                       "lc": {"id": "c", "rootPaths": []}},
    "project-order": ["b", "gone", "a", "b"],
    "thread-project-assignments": {"t1": "a"},
    "sidebar-project-thread-orders": {"a": ["t1"]},
    "pinned-project-ids": ["b"],
    "pinned-thread-ids": ["t1"],
    "app-server-project-id-by-legacy-project-id-by-host": {"local:/elsewhere/.codex": {"a": "wrong"}},
    "other": true})");
  state.as_object()["app-server-project-id-by-legacy-project-id-by-host"].as_object()[desktop_host_key(paths)] =
      bj::object{{"a", "srv-a"}};
  write_state(state);
  bj::object list = projects(paths);
  std::vector<std::string> keys;
  for (const auto& kv : list) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"projects", "order", "assignments", "threadOrder", "pinnedProjects",
                                            "pinnedThreads", "serverProjectIds"}));
  std::vector<std::string> ids;
  for (const auto& p : list.at("projects").as_array()) ids.emplace_back(p.at("id").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(list.at("projects").at(1), state.at("local-projects").at("la"));  // passed whole
  EXPECT_EQ(list.at("order"), state.at("project-order"));
  EXPECT_EQ(list.at("assignments"), state.at("thread-project-assignments"));
  EXPECT_EQ(list.at("threadOrder"), state.at("sidebar-project-thread-orders"));
  EXPECT_EQ(list.at("pinnedProjects"), bj::array{"b"});
  EXPECT_EQ(list.at("pinnedThreads"), bj::array{"t1"});
  EXPECT_EQ(list.at("serverProjectIds"), (bj::object{{"a", "srv-a"}}));
  EXPECT_EQ(desktop_host_key(paths), "local:" + (paths.home / ".codex").string());

  write_state(bj::object{});
  EXPECT_EQ(bj::value(projects(paths)),
            bj::parse(R"({"projects":[],"order":[],"assignments":{},"threadOrder":{},"pinnedProjects":[],
                         "pinnedThreads":[],"serverProjectIds":{}})"));
}

TEST_F(ProjectsTest, UnreadableStateFileFailsWithItsKind) {
  struct Case {
    std::string text;
    std::string kind;
  };
  for (const Case& c : {Case{"not json", "parse"}, Case{"[1]", "parse"}, Case{R"({"local-projects": []})", "parse"},
                        Case{R"({"project-order": {}})", "parse"}, Case{R"({"pinned-thread-ids": "t"})", "parse"},
                        Case{R"({"app-server-project-id-by-legacy-project-id-by-host": 3})", "parse"},
                        Case{R"({"local-projects": {"x": 1}, "project-order": [1, null]})", ""}}) {
    write(paths.state, c.text);
    EXPECT_EQ(failure_of([&] { projects(paths); }).first, c.kind) << c.text;
  }
  fs::remove(paths.state);
  EXPECT_EQ(failure_of([&] { projects(paths); }).first, "io");
}

TEST_F(ProjectsTest, ThreadParametersNameTheFolderAndTheServerProject) {
  bj::value state = bj::parse(R"({
    "local-projects": {"ok": {"id": "p1", "rootPaths": ["/w/one", "/w/two"]},
                       "unsynced": {"id": "p2", "rootPaths": ["/w"]},
                       "emptyid": {"id": "p3", "rootPaths": ["/w"]},
                       "nofolder": {"id": "p4", "rootPaths": []},
                       "norootpaths": {"id": "p5"}}})");
  state.as_object()["app-server-project-id-by-legacy-project-id-by-host"] =
      bj::object{{desktop_host_key(paths), bj::object{{"p1", "srv-1"}, {"p3", ""}, {"p4", "srv-4"}, {"p5", "srv-5"}}}};
  write_state(state);
  EXPECT_EQ(project_thread_params(paths, bj::parse(R"({"projectId":"ok","model":"m"})")),
            (bj::object{{"cwd", "/w/one"}, {"projectId", "srv-1"}}));
  struct Case {
    std::string params;
    std::string_view message;
  };
  for (const Case& c : {Case{R"({"projectId":"missing"})", PROJECT_GONE}, Case{R"({})", PROJECT_GONE},
                        Case{R"({"projectId":7})", PROJECT_GONE}, Case{R"([])", PROJECT_GONE},
                        Case{R"({"projectId":"unsynced"})", PROJECT_NOT_SYNCED},
                        Case{R"({"projectId":"emptyid"})", PROJECT_NOT_SYNCED},
                        Case{R"({"projectId":"nofolder"})", PROJECT_WITHOUT_FOLDER},
                        Case{R"({"projectId":"norootpaths"})", PROJECT_WITHOUT_FOLDER}}) {
    auto [kind, text] = failure_of([&] { project_thread_params(paths, bj::parse(c.params)); });
    EXPECT_EQ(kind, "refusal") << c.params;
    EXPECT_EQ(text, c.message) << c.params;
  }
}

// ---- folders ----

TEST_F(ProjectsTest, FolderListingShowsVisibleFoldersSortedWithoutCase) {
  for (auto name : {"gamma", "Beta", "alpha", ".hidden", "Émile", "ébène", "Zeta"}) make_folder(name);
  write(paths.home / "file.txt", "x");
  fs::create_directory_symlink(paths.home / "alpha", paths.home / "link-to-alpha");
  fs::create_symlink(paths.home / "nowhere", paths.home / "broken");
  bj::object listing = folders(paths, bj::object{});
  EXPECT_EQ(listing.at("path"), bj::value(paths.home.string()));
  EXPECT_EQ(listing.at("parent"), bj::value(paths.home.parent_path().string()));
  std::vector<std::string> names;
  for (const auto& f : listing.at("folders").as_array()) {
    names.emplace_back(f.at("name").as_string());
    EXPECT_EQ(f.at("path"), bj::value((paths.home / names.back()).string()));  // joined, not resolved
  }
  // Folded names compare by code point, as the phone's sort does: accented letters after "z".
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "gamma", "link-to-alpha", "Zeta", "ébène", "Émile"}));
  std::vector<std::string> keys;
  for (const auto& kv : listing) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "parent", "folders"}));

  EXPECT_EQ(folders(paths, bj::object{{"path", ""}}).at("path"), bj::value(paths.home.string()));
  bj::object root = folders(paths, bj::object{{"path", "/"}});
  EXPECT_EQ(root.at("path"), "/");
  EXPECT_EQ(root.at("parent"), "/");
  // A link is resolved before listing.
  EXPECT_EQ(folders(paths, bj::object{{"path", (paths.home / "link-to-alpha").string()}}).at("path"),
            bj::value((paths.home / "alpha").string()));
  EXPECT_EQ(fold_case("ÀÉÎ ΣΑΣ Жук Straße ＡＢ"), "àéî σασ жук strasse ａｂ");
}

TEST_F(ProjectsTest, FolderChecksRefuseWhatIsNoAbsoluteFolder) {
  write(paths.home / "file.txt", "x");
  struct Case {
    bj::value path;
    std::string kind;
    std::string message;  // empty: any
  };
  const std::vector<Case> cases = {
      {bj::value("relative/path"), "refusal", std::string(FOLDER_NOT_ABSOLUTE)},
      {bj::value("~/x"), "refusal", std::string(FOLDER_NOT_ABSOLUTE)},
      {bj::value(42), "refusal", std::string(FOLDER_NOT_ABSOLUTE)},
      {bj::value(bj::string(std::string("/tmp\0/x", 7))), "refusal", std::string(FOLDER_NOT_ABSOLUTE)},
      {bj::value((paths.home / "file.txt").string()), "refusal", std::string(FOLDER_NOT_A_FOLDER)},
      {bj::value((paths.home / "missing").string()), "io", ""},
  };
  for (const auto& c : cases) {
    auto [kind, text] = failure_of([&] { folders(paths, bj::object{{"path", c.path}}); });
    EXPECT_EQ(kind, c.kind) << bj::serialize(c.path);
    if (!c.message.empty()) {
      EXPECT_EQ(text, c.message) << bj::serialize(c.path);
    }
    TestCreation creation(options());
    auto created = failure_of([&] { creation.create(paths, bj::object{{"path", c.path}, {"requestId", "request-1"}}); });
    EXPECT_EQ(created.first, c.kind) << bj::serialize(c.path);
  }
  EXPECT_FALSE(fs::exists(project_operations_file(paths)));
  EXPECT_TRUE(commands.calls.empty());
}

// ---- creation ----

TEST_F(ProjectsTest, RequestIdsMustBeShortPlainText) {
  fs::path project = make_folder("proj");
  TestCreation creation(options());
  for (const bj::value& id : {bj::value(std::string(7, 'a')), bj::value(std::string(81, 'a')), bj::value("abc_defgh"),
                              bj::value("abcdefg h"), bj::value("abcdefgé"), bj::value(12345678), bj::value()}) {
    bj::value params = bj::object{{"path", project.string()}, {"requestId", id}};
    auto [kind, text] = failure_of([&] { creation.create(paths, params); });
    EXPECT_EQ(text, INVALID_REQUEST_ID) << bj::serialize(id);
  }
  EXPECT_FALSE(fs::exists(project_operations_file(paths)));
  for (const std::string& id : {std::string(8, 'a'), std::string(80, 'Z'), std::string("A-z-0-9--")})
    EXPECT_EQ(create(creation, project, id).at("status"), "pending") << id;
}

TEST_F(ProjectsTest, CreationRecordsOpensAndAnswersRepeats) {
  fs::path project = make_folder("My Project 文件");
  TestCreation creation(options());
  bj::object first = create(creation, project, "request-0001");
  EXPECT_EQ(bj::value(first), bj::parse(R"({"requestId":"request-0001","path":")" + project.string() +
                                        R"(","name":"My Project 文件","createdAt":1765900000.25,"status":"pending",
                                        "folderTrusted":false,"message":"等待 Mac 确认文件夹或完成创建；确认后会自动同步。"})"));
  ASSERT_EQ(commands.calls.size(), 1u);
  EXPECT_EQ(commands.calls[0].program, "/usr/bin/open");
  EXPECT_EQ(commands.calls[0].args,
            (std::vector<std::string>{"-a", "/Applications/ChatGPT.app",
                                      "file://" + project.parent_path().string() +
                                          "/My%20Project%20%E6%96%87%E4%BB%B6"}));
  EXPECT_EQ(commands.calls[0].timeout, 10s);
  // Stored without the message, non-ASCII as it is, through a flushed sibling that is gone again.
  std::string stored = slurp(project_operations_file(paths));
  EXPECT_EQ(stored, R"({"request-0001": {"requestId": "request-0001", "path": ")" + project.string() +
                        R"(", "name": "My Project 文件", "createdAt": 1765900000.25, "status": "pending", "folderTrusted": false}})");
  struct stat st {};
  ASSERT_EQ(::stat(project_operations_file(paths).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(siblings(), 0);

  // The same request again: its status, nothing opened.
  now += 10;
  EXPECT_EQ(create(creation, project, "request-0001").at("status"), "pending");
  // The same request with another folder: refused.
  auto [kind, text] = failure_of([&] { create(creation, make_folder("other"), "request-0001"); });
  EXPECT_EQ(text, REQUEST_FOLDER_CHANGED);
  // Another request for the pending folder 30 s later: a copy, nothing opened.
  now += 20;
  bj::object copy = create(creation, project, "request-0002");
  EXPECT_EQ(copy.at("requestId"), "request-0002");
  EXPECT_EQ(copy.at("createdAt"), 1765900000.25);
  EXPECT_EQ(commands.calls.size(), 1u);
  EXPECT_EQ(operations().size(), 2u);
  EXPECT_EQ(bj::value(creation.status(paths, bj::object{{"requestId", "request-0002"}})), bj::value(copy));

  // 121 s after the first request: unconfirmed; a new request id opens the folder again.
  now = 1765900000.25 + 121;
  bj::object late = creation.status(paths, bj::object{{"requestId", "request-0001"}});
  EXPECT_EQ(late.at("status"), "unconfirmed");
  EXPECT_EQ(late.at("message"), bj::value(CREATION_UNCONFIRMED));
  EXPECT_EQ(create(creation, project, "request-0003").at("status"), "pending");
  EXPECT_EQ(commands.calls.size(), 2u);

  // The desktop registers the folder: every request for it is ready, with the project.
  bj::object project_object{{"id", "p"}, {"rootPaths", bj::array{project.string()}}};
  write_state(bj::object{{"local-projects", bj::object{{"p", project_object}}}});
  for (auto id : {"request-0001", "request-0002", "request-0003"}) {
    bj::object ready = creation.status(paths, bj::object{{"requestId", id}});
    EXPECT_EQ(ready.at("status"), "ready");
    EXPECT_EQ(ready.at("project"), project_object);
    std::vector<std::string> keys;
    for (const auto& kv : ready) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"requestId", "path", "name", "createdAt", "status", "folderTrusted",
                                              "project"}));
  }
  // A folder that already is a project's root: ready at once, recorded, nothing opened.
  bj::object at_once = create(creation, project, "request-0004");
  EXPECT_EQ(at_once.at("status"), "ready");
  EXPECT_EQ(operations().at("request-0004").at("status"), "pending");
  EXPECT_EQ(commands.calls.size(), 2u);

  auto unknown = failure_of([&] { creation.status(paths, bj::object{{"requestId", "request-9999"}}); });
  EXPECT_EQ(unknown, (std::pair<std::string, std::string>{"refusal", std::string(REQUEST_UNKNOWN)}));
  unknown = failure_of([&] { creation.status(paths, bj::object{}); });
  EXPECT_EQ(unknown.second, REQUEST_UNKNOWN);
}

TEST_F(ProjectsTest, OpenCommandUsesTheConfiguredAppAndRecordsItsFailure) {
  fs::path project = make_folder("proj");
  struct Case {
    std::string config;  // desktop.json, empty: none
    int status;
    bool fail_start;
    bool overrun;
    std::string app;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {R"({"enabled": true, "app": "/Applications/Codex.app"})", 0, false, false, "/Applications/Codex.app", "pending"},
      {R"({"enabled": false, "app": "/Applications/Codex.app"})", 0, false, false, "/Applications/ChatGPT.app", "pending"},
      {R"({"enabled": "yes", "app": "/Applications/Codex.app"})", 0, false, false, "/Applications/ChatGPT.app", "pending"},
      {"", 1, false, false, "/Applications/ChatGPT.app", "error"},
      {"", 0, true, false, "/Applications/ChatGPT.app", "error"},
      {"", 0, false, true, "/Applications/ChatGPT.app", "error"},
      {"not json", 0, false, false, "", "error"},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::remove(paths.desktop_config());
    if (!c.config.empty()) write(paths.desktop_config(), c.config);
    commands.calls.clear();
    commands.status = c.status;
    commands.fail_start = c.fail_start;
    commands.overrun = c.overrun;
    now += 200;  // no pending record in the way
    std::string id = "request-" + std::to_string(++n) + "xxxx";
    TestCreation creation(options());
    bj::object answer = create(creation, project, id);
    EXPECT_EQ(answer.at("status"), bj::value(c.stored)) << c.config;
    EXPECT_EQ(operations().at(id).at("status"), bj::value(c.stored));
    if (c.stored == "error") {
      EXPECT_EQ(answer.at("message"), bj::value(OPEN_UNCONFIRMED));
      EXPECT_EQ(operations().at(id).at("message"), bj::value(OPEN_UNCONFIRMED));
      // Stays an error, also past the pending limit.
      now += 500;
      EXPECT_EQ(creation.status(paths, bj::object{{"requestId", id}}).at("status"), "error");
    }
    if (!c.app.empty()) {
      ASSERT_EQ(commands.calls.size(), 1u) << c.config;
      EXPECT_EQ(commands.calls[0].args.at(1), c.app);
    } else {
      EXPECT_TRUE(commands.calls.empty());
    }
  }
}

TEST_F(ProjectsTest, NothingIsStoredWhenTheFilesCannotBeRead) {
  fs::path project = make_folder("proj");
  TestCreation creation(options());
  // No state file: the request fails before anything is recorded or opened.
  fs::remove(paths.state);
  EXPECT_EQ(failure_of([&] { create(creation, project, "request-0001"); }).first, "io");
  EXPECT_FALSE(fs::exists(project_operations_file(paths)));
  write(paths.state, "{broken");
  EXPECT_EQ(failure_of([&] { create(creation, project, "request-0001"); }).first, "parse");
  EXPECT_FALSE(fs::exists(project_operations_file(paths)));
  write_state(bj::object{});
  // A damaged operations file is reported and left as it is.
  for (std::string damaged : {"{\"request-0001\": ", "[]", R"({"request-0001": 3})"}) {
    write(project_operations_file(paths), damaged);
    EXPECT_EQ(failure_of([&] { create(creation, project, "request-0002"); }).first, "parse") << damaged;
    EXPECT_EQ(failure_of([&] { creation.status(paths, bj::object{{"requestId", "request-0001"}}); }).first, "parse");
    EXPECT_EQ(slurp(project_operations_file(paths)), damaged);
  }
  EXPECT_TRUE(commands.calls.empty());
}

TEST_F(ProjectsTest, AFailedWriteLeavesTheOperationsFileWhole) {
  fs::path project = make_folder("proj");
  TestCreation creation(options());
  create(creation, project, "request-0001");
  now += 200;
  create(creation, project, "request-0002");
  EXPECT_EQ(operations().size(), 2u);
  std::string before = slurp(project_operations_file(paths));
  // A write that cannot complete (a full disk) leaves the file as it was and no sibling beside it.
  now += 200;
  {
    test_support::FileSizeLimit full(before.size() / 2);
    EXPECT_EQ(failure_of([&] { create(creation, project, "request-0003"); }).first, "io");
  }
  EXPECT_EQ(slurp(project_operations_file(paths)), before);
  EXPECT_EQ(siblings(), 0);
  EXPECT_EQ(commands.calls.size(), 2u);
}

TEST_F(ProjectsTest, TrustPolicyMustSayExactlyTrue) {
  fs::path project = make_folder("proj");
  TestCreation creation(options());
  // No desktop listens on desktop.sock: a trust step that ran would fail the request.
  int n = 0;
  for (std::string policy : {R"({"trustSelectedFolders": "true"})", R"({"trustSelectedFolders": 1})", R"({})", "[true]"}) {
    write(folder_trust_policy_file(paths), policy);
    now += 200;
    bj::object answer = create(creation, project, "request-000" + std::to_string(++n));
    EXPECT_EQ(answer.at("folderTrusted"), false) << policy;
  }
  write(folder_trust_policy_file(paths), R"({"trustSelectedFolders": true})");
  now += 200;
  auto refused = failure_of([&] { create(creation, project, "request-0009"); });
  EXPECT_EQ(refused, (std::pair<std::string, std::string>{"refusal", std::string(TRUST_CONNECTION_LOST)}));
  write(folder_trust_policy_file(paths), "{not json");
  EXPECT_EQ(failure_of([&] { create(creation, project, "request-0010"); }).first, "parse");
  EXPECT_FALSE(operations().contains("request-0009"));
  EXPECT_FALSE(operations().contains("request-0010"));
}

TEST_F(ProjectsTest, RemovalQueueIsListedAsItIs) {
  TestCreation creation(options());
  EXPECT_EQ(bj::value(creation.removals(paths)), bj::parse(R"({"operations":[]})"));
  write(project_removals_file(paths), R"({"z": {"requestId": "z", "status": "verifying", "odd": [1]}, "a": 5})");
  EXPECT_EQ(bj::value(creation.removals(paths)),
            bj::parse(R"({"operations":[{"requestId": "z", "status": "verifying", "odd": [1]}, 5]})"));
  write(project_removals_file(paths), "nope");
  EXPECT_EQ(failure_of([&] { creation.removals(paths); }).first, "parse");
}

// ---- the trust conversation against a scripted desktop ----

// A scripted desktop on a loop of its own thread, so the conversation can run on the test's thread.
class ScriptedTrust : public ProjectsTest {
 protected:
  void serve(ScriptedAppServer::Script script, ScriptedAppServer::Mode mode = ScriptedAppServer::Mode::websocket) {
    fs::create_directories(paths.base);
    server.emplace(io.get_executor(), paths.desktop_socket(), std::move(script), mode);
    thread = std::thread([this] { io.run(); });
  }
  ~ScriptedTrust() override {
    guard.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
  std::vector<bj::object> requests() {
    io.stop();
    thread.join();
    std::vector<bj::object> out;
    for (const auto& t : server->received()) out.push_back(bj::parse(t).as_object());
    return out;
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::optional<ScriptedAppServer> server;
  std::thread thread;
};

struct TrustScript {
  bj::value read;                       // result of the first config/read
  std::optional<bj::value> write;       // result of config/batchWrite; none: an error reply
  bj::value confirm;                    // result of the second config/read
};

bj::value config_with(const std::string& folder, std::string_view level, bool with_layer) {
  bj::object projects;
  if (!level.empty()) projects[folder] = bj::object{{"trust_level", level}};
  bj::object result{{"config", bj::object{{"projects", projects}}}};
  bj::array layers{bj::object{{"name", bj::object{{"type", "system"}}}, {"version", "sys"}}};
  if (with_layer) layers.push_back(bj::object{{"name", bj::object{{"type", "user"}, {"file", "/x"}}}, {"version", "v7"}});
  result["layers"] = layers;
  return result;
}

ScriptedAppServer::Script trust_desktop(TrustScript t) {
  return [t](ScriptedConnection& c) -> asio::awaitable<void> {
    for (;;) {
      bj::object m = (co_await c.receive()).as_object();
      if (!m.contains("id")) continue;
      std::string method(m.at("method").as_string());
      // Noise between the replies: notifications and a reply to another id.
      bj::value notification = bj::parse(R"({"method":"thread/started","params":{}})");
      bj::value other = bj::parse(R"({"id":99,"result":{}})");
      co_await c.send(notification);
      co_await c.send(other);
      if (method == "initialize") {
        bj::value agent = bj::parse(R"({"userAgent":"stand-in"})");
        co_await c.reply(m.at("id"), agent);
      } else if (method == "config/read") {
        bool first = !m.at("params").at("includeLayers").as_bool() ? false : true;
        co_await c.reply(m.at("id"), first ? t.read : t.confirm);
      } else if (method == "config/batchWrite") {
        if (t.write)
          co_await c.reply(m.at("id"), *t.write);
        else
          co_await c.reply_error(m.at("id"), -32600, "Configuration was modified since last read.");
      }
    }
  };
}

TEST_F(ScriptedTrust, ConversationWritesTheTrustLevelAndConfirmsIt) {
  fs::path project = make_folder("proj \"quoted\" 项目");
  std::string p = project.string();
  serve(trust_desktop({config_with(p, "", true), bj::object{{"status", "ok"}}, config_with(p, "trusted", false)}));
  write(folder_trust_policy_file(paths), R"({"trustSelectedFolders": true})");
  TestCreation creation(options());
  bj::object answer = create(creation, project, "request-0001");
  EXPECT_EQ(answer.at("folderTrusted"), true);
  EXPECT_EQ(answer.at("message"), bj::value(PENDING_TRUSTED));
  EXPECT_EQ(commands.calls.size(), 1u);
  auto seen = requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(bj::value(seen[0]), bj::parse(R"({"id":1,"method":"initialize","params":{"clientInfo":
      {"name":"velmora_folder_trust","version":"1"},"capabilities":{"experimentalApi":true}}})"));
  EXPECT_EQ(server->received()[1], R"({"method":"initialized"})");
  EXPECT_EQ(bj::value(seen[2]), bj::parse(R"({"id":2,"method":"config/read","params":{"includeLayers":true}})"));
  bj::object edit{{"keyPath", "projects." + json::write(bj::value(p)) + ".trust_level"},
                  {"value", "trusted"},
                  {"mergeStrategy", "replace"}};
  EXPECT_EQ(bj::value(seen[3]), (bj::value(bj::object{{"id", 3},
                                                      {"method", "config/batchWrite"},
                                                      {"params", bj::object{{"edits", bj::array{edit}},
                                                                            {"expectedVersion", "v7"},
                                                                            {"filePath", nullptr}}}})));
  EXPECT_NE(server->received()[3].find(R"(projects.\")"), std::string::npos);
  EXPECT_NE(server->received()[3].find("项目"), std::string::npos);  // non-ASCII as it is
  EXPECT_EQ(bj::value(seen[4]), bj::parse(R"({"id":4,"method":"config/read","params":{"includeLayers":false}})"));
}

TEST_F(ScriptedTrust, AnAlreadyTrustedFolderNeedsTwoRequests) {
  fs::path project = make_folder("proj");
  serve(trust_desktop({config_with(project.string(), "trusted", true), std::nullopt, bj::value()}));
  write(folder_trust_policy_file(paths), R"({"trustSelectedFolders": true})");
  TestCreation creation(options());
  EXPECT_EQ(create(creation, project, "request-0001").at("folderTrusted"), true);
  std::vector<std::string> methods;
  for (const auto& r : requests()) methods.emplace_back(r.at("method").as_string());
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "initialized", "config/read"}));
}

TEST_F(ProjectsTest, TrustRefusalsStoreNothing) {
  fs::path project = make_folder("proj");
  std::string p = project.string();
  struct Case {
    TrustScript script;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {{config_with(p, "", false), bj::object{{"status", "ok"}}, config_with(p, "trusted", false)}, TRUST_NO_USER_LAYER},
      {{config_with(p, "untrusted", true), std::nullopt, bj::value()}, TRUST_REJECTED},
      {{config_with(p, "", true), bj::object{{"status", "okOverridden"}}, bj::value()}, TRUST_NOT_APPLIED},
      {{config_with(p, "", true), bj::object{{"status", "ok"}}, config_with(p, "untrusted", false)}, TRUST_OVERRIDDEN},
  };
  write(folder_trust_policy_file(paths), R"({"trustSelectedFolders": true})");
  for (const auto& c : cases) {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    fs::create_directories(paths.base);
    ScriptedAppServer server(io.get_executor(), paths.desktop_socket(), trust_desktop(c.script));
    std::thread t([&] { io.run(); });
    TestCreation creation(options());
    auto refused = failure_of([&] { create(creation, project, "request-0001"); });
    guard.reset();
    io.stop();
    t.join();
    EXPECT_EQ(refused, (std::pair<std::string, std::string>{"refusal", std::string(c.message)}));
  }
  EXPECT_FALSE(fs::exists(project_operations_file(paths)));
  EXPECT_TRUE(commands.calls.empty());
}

TEST_F(ScriptedTrust, ASilentDesktopIsALostConnection) {
  fs::path project = make_folder("proj");
  // The handshake is accepted, then nothing is ever answered.
  serve([](ScriptedConnection& c) -> asio::awaitable<void> { co_await c.hold(); });
  write(folder_trust_policy_file(paths), R"({"trustSelectedFolders": true})");
  ProjectCreation::Options o = options();
  o.trust.wait = 300ms;
  TestCreation creation(o);
  auto refused = failure_of([&] { create(creation, project, "request-0001"); });
  EXPECT_EQ(refused, (std::pair<std::string, std::string>{"refusal", std::string(TRUST_CONNECTION_LOST)}));
  EXPECT_FALSE(fs::exists(project_operations_file(paths)));
}

// ---- the trust conversation against the real desktop app server ----

TEST(RealDesktopTrust, FolderTrustIsWrittenToTheDesktopConfiguration) {
  auto program = testing::real_app_server_program(REPO_ROOT);
  if (!program) GTEST_SKIP() << "the desktop app server is not installed (scripts/setup)";
  testing::BuildHome home;
  HostPaths paths = HostPaths::for_user(home.path());
  fs::create_directories(paths.base);
  // The server listens beside the home; desktop.sock in the base folder leads to it.
  fs::path socket = home.path() / "d.sock";
  testing::RealAppServer server(*program, home.path(), socket);
  fs::create_symlink(socket, paths.desktop_socket());
  write(paths.state, "{}");
  write(folder_trust_policy_file(paths), R"({"trustSelectedFolders": true})");
  fs::path project = paths.home / "work" / "项目 one";
  fs::create_directories(project);

  RecordingCommands commands;
  double now = 1765900000.0;
  ProjectCreation::Options o;
  o.commands = &commands;
  o.clock = [&] { return now; };
  o.open_command = macos_folder_open;
  TestCreation creation(o);
  bj::value params = bj::object{{"path", project.string()}, {"requestId", "request-0001"}};
  bj::object answer = creation.create(paths, params);
  EXPECT_EQ(answer.at("folderTrusted"), true) << bj::serialize(answer);
  std::string config = slurp(paths.codex / "config.toml");
  EXPECT_NE(config.find("[projects.\"" + project.string() + "\"]"), std::string::npos) << config;
  EXPECT_NE(config.find("trust_level = \"trusted\""), std::string::npos) << config;

  // Already trusted: a new request for the folder leaves the configuration as it is.
  now += 200;
  auto modified = fs::last_write_time(paths.codex / "config.toml");
  params.as_object()["requestId"] = "request-0002";
  EXPECT_EQ(creation.create(paths, params).at("folderTrusted"), true);
  EXPECT_EQ(slurp(paths.codex / "config.toml"), config);
  EXPECT_EQ(fs::last_write_time(paths.codex / "config.toml"), modified);
  EXPECT_EQ(commands.calls.size(), 2u);
}

// ---- through the router ----

class ProjectRouterTest : public ProjectsTest {
 protected:
  ProjectRouterTest() : titles(io.get_executor()), services{pool.get_executor(), titles, paths} {
    services.projects = std::make_shared<ProjectCreation>(options());
  }
  ~ProjectRouterTest() override { pool.join(); }

  // A desktop that echoes each request's method and params.
  static ScriptedAppServer::Script echo() {
    return [](ScriptedConnection& c) -> asio::awaitable<void> {
      for (;;) {
        bj::object m = (co_await c.receive()).as_object();
        if (!m.contains("id")) continue;
        bj::object echoed;
        echoed["method"] = m.at("method");
        echoed["params"] = m.contains("params") ? m.at("params") : bj::value();
        co_await c.reply(m.at("id"), std::move(echoed));
      }
    };
  }
  void start() {
    asio::co_spawn(io, handle_phone(link, socket, services), [this](std::exception_ptr e) {
      finished = true;
      outcome = e;
    });
  }
  void finish() {
    io.restart();
    while (!finished) io.run_one();
  }
  std::string ask(std::string request) {
    link.push(std::move(request));
    return testing::run_until_done(io, link.next());
  }

  asio::io_context io;
  asio::thread_pool pool{2};
  ThreadTitles titles;
  BridgeServices services;
  fs::path socket = folder.path() / "d.sock";
  testing::MemoryPhoneLink link{io.get_executor()};
  bool finished = false;
  std::exception_ptr outcome;
};

TEST_F(ProjectRouterTest, ProjectMethodsAnswerInTheirReplyForms) {
  bj::value state = bj::parse(R"({"local-projects": {"lp": {"id": "p1", "rootPaths": ["/w/项目"]},
                                                     "lq": {"id": "p2", "rootPaths": []}}})");
  state.as_object()["app-server-project-id-by-legacy-project-id-by-host"] =
      bj::object{{desktop_host_key(paths), bj::object{{"p1", "srv-1"}, {"p2", "srv-2"}}}};
  write_state(state);
  fs::path project = make_folder("proj");
  ScriptedAppServer server(io.get_executor(), socket, echo());
  start();

  // The list: single, non-ASCII escaped.
  std::string list = ask(R"({"id":1,"method":"mobile/projects/list"})");
  EXPECT_EQ(list.rfind(R"({"id":1,"result":{"projects":[{"id":"p1","rootPaths":["/w/\u9879\u76ee"]})", 0), 0u) << list;
  // A thread in a project goes to the desktop as thread/start with exactly the project's parameters.
  bj::value started = bj::parse(ask(R"({"id":2,"method":"mobile/thread/start","params":{"projectId":"lp","cwd":"/x","model":"m"}})"));
  EXPECT_EQ(started, bj::parse(R"({"id":2,"result":{"method":"thread/start","params":{"cwd":"/w/项目","projectId":"srv-1"}}})"));
  EXPECT_EQ(server.received().back(), R"({"id":2,"method":"thread/start","params":{"cwd":"/w/项目","projectId":"srv-1"}})");
  EXPECT_EQ(ask(R"({"id":3,"method":"mobile/thread/start","params":{"projectId":"lq"}})"),
            R"({"id":3,"error":{"code":-32602,"message":"\u9879\u76ee\u6ca1\u6709\u53ef\u7528\u6587\u4ef6\u5939"}})");
  EXPECT_EQ(ask(R"({"id":4,"method":"mobile/thread/start"})"),
            R"({"id":4,"error":{"code":-32602,"message":"\u9879\u76ee\u5df2\u4e0d\u5b58\u5728\uff0c\u8bf7\u5237\u65b0\u5217\u8868"}})");
  // Worker methods: non-ASCII as it is, failures as status failure results.
  EXPECT_EQ(ask(R"({"id":5,"method":"mobile/folders/list","params":{"path":"relative"}})"),
            R"({"id":5,"result":{"status":"error","message":"请选择 Mac 的绝对文件夹路径"}})");
  bj::value listed = bj::parse(ask(R"({"id":6,"method":"mobile/folders/list"})"));
  EXPECT_EQ(listed.at("result").at("path"), bj::value(paths.home.string()));
  bj::value created = bj::parse(ask(R"({"id":7,"method":"mobile/projects/create","params":{"path":")" +
                                    project.string() + R"(","requestId":"phone-request-1"}})"));
  EXPECT_EQ(created.at("result").at("status"), "pending");
  EXPECT_EQ(ask(R"({"id":8,"method":"mobile/projects/create","params":{"path":")" + project.string() +
                R"(","requestId":"bad_id"}})"),
            R"({"id":8,"result":{"status":"error","message":"无效的创建请求标识"}})");
  bj::value status = bj::parse(ask(R"({"id":9,"method":"mobile/projects/status","params":{"requestId":"phone-request-1"}})"));
  EXPECT_EQ(status.at("result"), created.at("result"));
  EXPECT_EQ(ask(R"({"id":10,"method":"mobile/projects/status","params":{"requestId":"nobody-knows"}})"),
            R"({"id":10,"result":{"status":"error","message":"找不到创建请求，请勿重复提交"}})");
  EXPECT_EQ(ask(R"({"id":11,"method":"mobile/projects/removals"})"), R"({"id":11,"result":{"operations":[]}})");
  EXPECT_EQ(ask(R"({"id":12,"method":"mobile/projects/remove","params":{"projectId":"lp"}})"),
            R"({"id":12,"result":{"status":"error","message":"延迟移除已停用；即时桌面同步入口尚未打通"}})");
  // Only the rewritten thread start reached the desktop.
  EXPECT_EQ(server.received().size(), 1u);
  link.end();
  finish();
  EXPECT_FALSE(outcome);
}

TEST_F(ProjectRouterTest, AnUnreadableStateFileEndsTheSessionOnTheList) {
  {
    // Missing: the desktop is not usable, the phone is told so.
    fs::remove(paths.state);
    ScriptedAppServer server(io.get_executor(), socket, echo());
    start();
    link.push(R"({"id":1,"method":"mobile/projects/list"})");
    finish();
    EXPECT_FALSE(outcome);
    ASSERT_TRUE(link.closed);
    EXPECT_EQ(link.closed->first, 1013);
  }
  {
    // Not JSON: the session ends with the parse failure.
    write(paths.state, "{not json");
    ScriptedAppServer server(io.get_executor(), socket, echo());
    testing::MemoryPhoneLink phone(io.get_executor());
    finished = false;
    asio::co_spawn(io, handle_phone(phone, socket, services), [this](std::exception_ptr e) {
      finished = true;
      outcome = e;
    });
    phone.push(R"({"id":1,"method":"mobile/projects/list"})");
    finish();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(failure_of([&] { std::rethrow_exception(outcome); }).first, "parse");
    EXPECT_FALSE(phone.closed);
  }
}

TEST_F(ProjectRouterTest, CreationsStuckInTheTrustConversationLeaveTheWorkersToOthers) {
  // The shared desktop.sock accepts the trust conversation and never answers it.
  asio::io_context trust_io;
  auto trust_guard = asio::make_work_guard(trust_io);
  std::atomic<int> conversations{0}, conversations_ended{0};
  fs::create_directories(paths.base);
  std::optional<ScriptedAppServer> trust;
  trust.emplace(trust_io.get_executor(), paths.desktop_socket(), [&](ScriptedConnection& c) -> asio::awaitable<void> {
    ++conversations;
    try {
      co_await c.hold();
    } catch (...) {
    }
    ++conversations_ended;
  });
  std::thread trust_thread([&] { trust_io.run(); });
  write(folder_trust_policy_file(paths), R"({"trustSelectedFolders": true})");
  ProjectCreation::Options o = options();
  o.trust.wait = std::chrono::minutes(10);
  services.projects = std::make_shared<ProjectCreation>(o);
  asio::thread_pool project_thread{1};
  services.project_work = project_thread.get_executor();
  ScriptedAppServer desktop(io.get_executor(), socket, echo());

  // Four sessions, each creating a project: more than the workers there are.
  std::vector<std::unique_ptr<testing::MemoryPhoneLink>> phones;
  std::vector<std::unique_ptr<asio::cancellation_signal>> cancels;
  int ended = 0;
  for (int i = 0; i < 4; ++i) {
    phones.push_back(std::make_unique<testing::MemoryPhoneLink>(io.get_executor()));
    cancels.push_back(std::make_unique<asio::cancellation_signal>());
    asio::co_spawn(io, handle_phone(*phones.back(), socket, services),
                   asio::bind_cancellation_slot(cancels.back()->slot(), [&](std::exception_ptr) { ++ended; }));
    fs::path project = make_folder("proj-" + std::to_string(i));
    phones.back()->push(R"({"id":1,"method":"mobile/projects/create","params":{"path":")" + project.string() +
                        R"(","requestId":"request-000)" + std::to_string(i) + R"("}})");
  }
  io.restart();
  while (conversations == 0) io.run_one_for(std::chrono::milliseconds(50));

  // A preview on another session answers while the first creation is still in the conversation.
  start();
  bj::value preview = bj::parse(ask(R"({"id":7,"method":"mobile/files/read","params":{"path":"/etc/hostname"}})"));
  EXPECT_TRUE(preview.at("result").is_object()) << preview;
  EXPECT_EQ(conversations_ended, 0);

  // The sessions end (their peers are cancelled): the conversation under way stops, the queued
  // creations never start.
  for (auto& cancel : cancels) cancel->emit(asio::cancellation_type::terminal);
  io.restart();
  while (ended < 4) io.run_one();
  project_thread.join();
  trust_guard.reset();
  trust_io.stop();
  trust_thread.join();
  // The session's end is signalled after its teardown starts, so a queued creation may begin before
  // its own session's signal arrives; that signal stops it all the same, and nothing is stored.
  EXPECT_GE(conversations, 1);
  EXPECT_FALSE(fs::exists(project_operations_file(paths)));
  EXPECT_TRUE(commands.calls.empty());
  link.end();
  finish();
  trust.reset();
}

}  // namespace
}  // namespace velmora
