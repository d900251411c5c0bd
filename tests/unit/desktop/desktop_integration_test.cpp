/*
 * Exercises the desktop entry from its stored JSON object up to launching the application, on
 * temporary folders and with recorded commands in place of real ones. The first fixture reads and
 * writes the stored object, the second resolves a bundle to the program inside it, and the third
 * derives from the second and drives enable, open and disable on top of both. Scripted command
 * replies and the call record are shared state within a test, so a test that needs exact counts
 * clears the record first, and one that scripted a failure sets the reply back before it relies on
 * success.
 */
#include "desktop/desktop_integration.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "build_settings.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "support/desktop/app_bundles.hpp"
#include "support/desktop/scripted_app_server.hpp"
#include "support/platform/fake_commands.hpp"

namespace velmora {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

class DesktopConfigTest : public ::testing::Test {
 protected:
  testing::TempFolder folder;
  // Declared after the folder because members are initialised in declaration order and the paths
  // derive from it.
  HostPaths paths = HostPaths::for_user(folder.path());
};

// Masks off the file type bits, so a regular file with st_mode 0100600 gives 0600, while the
// setuid, setgid and sticky bits would still show. EXPECT is used because the fatal ASSERT macros
// do not compile in a function that returns a value.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST_F(DesktopConfigTest, AbsentFileReadsAsAnEmptyObject) {
  EXPECT_TRUE(read_desktop_config(paths).empty());
  EXPECT_FALSE(fs::exists(paths.host));  // reading creates nothing
}

TEST_F(DesktopConfigTest, SaveWritesOneLineInKeyOrderAndReadsBack) {
  // The order of these members matters: a JSON object keeps insertion order, and the exact text
  // below depends on it.
  bj::object value{{"enabled", true}, {"app", "/Applications/Codex.app"}, {"cli", "/Applications/Codex.app/Contents/Resources/codex"},
                   {"wrapper", "/Applications/雁屏.app/Contents/MacOS/velmora"}};
  save_desktop_config(paths, value);
  EXPECT_EQ(mode_of(paths.host), 0700u);
  EXPECT_EQ(mode_of(paths.desktop_config()), 0600u);
  // The temporary name must be gone once the save returns.
  EXPECT_FALSE(fs::exists(paths.host / "desktop.tmp"));
  auto text = read_file(paths.desktop_config());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"enabled": true, "app": "/Applications/Codex.app", "cli": "/Applications/Codex.app/Contents/Resources/codex", )"
            R"("wrapper": "/Applications/\u96c1\u5c4f.app/Contents/MacOS/velmora"})");
  bj::object back = read_desktop_config(paths);
  EXPECT_EQ(back, value);
  // Object equality ignores member order, so the order after reading back needs its own check.
  std::vector<std::string> keys;
  for (const auto& member : back) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "app", "cli", "wrapper"}));

  value["enabled"] = false;  // switching off rewrites the whole object
  save_desktop_config(paths, value);
  EXPECT_EQ(read_desktop_config(paths).at("enabled"), false);
}

TEST_F(DesktopConfigTest, ExistingHostFolderKeepsItsMode) {
  fs::create_directories(paths.host);
  ::chmod(paths.host.c_str(), 0750);
  save_desktop_config(paths, bj::object{{"enabled", false}});
  // 0750 differs from the 0700 of a folder that the save creates itself, so a save that reset the
  // mode would show here.
  EXPECT_EQ(mode_of(paths.host), 0750u);
}

TEST_F(DesktopConfigTest, BadContentIsAParseFailureAndStaysAsItIs) {
  fs::create_directories(paths.host);
  // A cut-off object, valid JSON that is not an object, and an empty file. The last differs from
  // an absent file, which reads as an empty object.
  for (std::string content : {"{\"enabled\": tru", "[true]", ""}) {
    SCOPED_TRACE(content);
    write_file_atomic(paths.desktop_config(), content);
    try {
      read_desktop_config(paths);
      ADD_FAILURE() << "read";
    } catch (const Failure& f) {
      EXPECT_EQ(f.kind(), FailureKind::parse);
    }
    // Comparing the content afterwards shows that a failed read neither repairs nor empties the
    // file.
    EXPECT_EQ(read_file(paths.desktop_config()), content);
  }
}

// A path that exists but cannot be read must not pass for an absent one, or a damaged entry would
// look as if it had not been set up.
TEST_F(DesktopConfigTest, UnreadableFileIsAnIoFailure) {
  fs::create_directories(paths.desktop_config());  // a folder where the file should be
  try {
    read_desktop_config(paths);
    ADD_FAILURE() << "read";
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), FailureKind::io);
  }
}

// Starts each test with replies of a genuine signature; tests then override single replies. The
// two helpers turn an expected exception into text, so that a whole outcome fits one comparison.
class AppCliTest : public ::testing::Test {
 protected:
  testing::TempFolder folder;
  testing::FakeCommands commands;
  fs::path apps = folder.path() / "Applications";

  void SetUp() override { testing::sign_as_genuine(commands); }

  // Runs the callable once and returns the refusal's text. An exception that is not a Refusal
  // passes through and fails the test, so a wrong error type cannot look like a wrong text.
  template <typename F>
  static std::string refusal_of(F&& f) {
    try {
      f();
    } catch (const Refusal& r) {
      return r.what();
    }
    return "(no refusal)";
  }
  // Gives the kind's name and leaves the message out, for cases where the wording may depend on
  // the system.
  template <typename F>
  static std::string failure_kind_of(F&& f) {
    try {
      f();
    } catch (const Failure& e) {
      return std::string(to_string(e.kind()));
    }
    return "(no failure)";
  }
};

TEST_F(AppCliTest, GenuineBundleInEitherPlistFormReturnsItsProgramAfterTwoCodesignRuns) {
  for (auto form : {testing::PlistForm::xml, testing::PlistForm::binary}) {
    SCOPED_TRACE(form == testing::PlistForm::xml ? "xml" : "binary");
    auto bundle = testing::make_app_bundle(apps / "Codex.app", {.form = form});
    // Both forms share one recorder; without clearing, the second pass would see four lines.
    commands.clear_calls();
    EXPECT_EQ(app_cli(bundle, commands), bundle / "Contents/Resources/codex");
    EXPECT_EQ(commands.lines(), (std::vector<std::string>{
                                    "/usr/bin/codesign --verify --deep --strict " + bundle.string(),
                                    "/usr/bin/codesign -dv --verbose=2 " + bundle.string()}));
    // The next form is built at the same path and must not find files of this one.
    fs::remove_all(bundle);
  }
}

TEST_F(AppCliTest, BundleReachedThroughALinkIsVerifiedUnderItsResolvedPath) {
  auto real = testing::make_app_bundle(folder.path() / "elsewhere" / "Codex.app", {});
  fs::create_directories(apps);
  fs::create_directory_symlink(real, apps / "Codex.app");
  EXPECT_EQ(app_cli(apps / "Codex.app", commands), real / "Contents/Resources/codex");
  // The last argument of the first codesign run is the path it checks. It has to be the resolved
  // one, like the returned program, so that what was verified and what is used are the same
  // folder.
  EXPECT_EQ(commands.calls().at(0).args.back(), real.string());
}

TEST_F(AppCliTest, SecondCandidateWhenTheFirstIsNotAnExecutableFile) {
  auto bundle = testing::make_app_bundle(apps / "ChatGPT.app", {.first_cli_mode = 0644, .second_cli = true});
  EXPECT_EQ(app_cli(bundle, commands), bundle / "Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex");
  // Folders normally carry execute bits, so a check of permissions alone would accept this one;
  // the candidate must also be a regular file.
  fs::remove(bundle / "Contents/Resources/codex");
  fs::create_directory(bundle / "Contents/Resources/codex");  // a folder is not a program
  EXPECT_EQ(app_cli(bundle, commands), bundle / "Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex");
}

TEST_F(AppCliTest, RefusalsCarryTheOwnersTexts) {
  // The layout shapes the bundle on disk and the details are the reply to codesign -dv, so a case
  // can spoil either side separately.
  struct Case {
    const char* name;
    testing::BundleLayout layout;
    CommandResult details;
    const char* refusal;
  };
  CommandResult genuine = testing::genuine_codesign_details();
  // The text stands in the third member because codesign prints its details to standard error.
  CommandResult other_team{0, "", "Identifier=com.openai.codex\nTeamIdentifier=ABCDE12345\n"};
  // A signer chooses its own identifier: the team must be a line of its own.
  CommandResult smuggled{0, "", std::string("Identifier=x.TeamIdentifier=") + build::EXPECTED_TEAM_ID + "\nTeamIdentifier=ABCDE12345\n"};
  // Codesign prints "not set" when a signature carries no team, so the line is present but its
  // value must not count.
  CommandResult no_team{0, "", "Identifier=com.openai.codex\nTeamIdentifier=not set\n"};
  // One thing is wrong in each case. The cases about the program keep genuine details, so the
  // signature check passes and the refusal can only come from the search for the program.
  std::vector<Case> cases = {
      {"other bundle id", {.bundle_id = "com.example.codex"}, genuine, "所选应用不是官方 Codex"},
      {"no bundle id", {.bundle_id = ""}, genuine, "所选应用不是官方 Codex"},
      {"other team", {}, other_team, "无法确认 Codex 发行签名"},
      {"team inside another line", {}, smuggled, "无法确认 Codex 发行签名"},
      {"no team line", {}, no_team, "无法确认 Codex 发行签名"},
      {"no program", {.first_cli = false}, genuine, "Codex 安装不完整，未找到原生连接程序"},
      {"program not executable", {.first_cli_mode = 0600}, genuine, "Codex 安装不完整，未找到原生连接程序"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bundle = testing::make_app_bundle(apps / "Codex.app", c.layout);
    // Replaces the reply to the details run only; the --verify run keeps the passing reply from
    // SetUp.
    commands.on("/usr/bin/codesign", {"-dv"}, c.details);
    EXPECT_EQ(refusal_of([&] { app_cli(bundle, commands); }), c.refusal);
    fs::remove_all(bundle);
  }
}

TEST_F(AppCliTest, WrongBundleIdRunsNoCommand) {
  auto bundle = testing::make_app_bundle(apps / "Codex.app", {.bundle_id = "com.example.other"});
  EXPECT_THROW(app_cli(bundle, commands), Refusal);
  // The bundle id is compared before any process starts, so a foreign application is turned away
  // without a codesign run.
  EXPECT_TRUE(commands.calls().empty());
}

TEST_F(AppCliTest, FailedCodesignRunIsACommandFailureNamingTheCommand) {
  auto bundle = testing::make_app_bundle(apps / "Codex.app", {});
  // The command exits with 3. The message checked below carries the command line and that status,
  // but not the error text.
  commands.on("/usr/bin/codesign", {"--verify"}, {3, "", "invalid signature"});
  try {
    app_cli(bundle, commands);
    ADD_FAILURE() << "verified";
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), FailureKind::command);
    EXPECT_EQ(std::string(f.what()),
              "Command failed: /usr/bin/codesign --verify --deep --strict " + bundle.string() + " (exit status 3)");
  }
  EXPECT_EQ(commands.calls().size(), 1u);  // stops before the second run
  // Restores a passing verification, so that the second half gets as far as the details run.
  commands.on("/usr/bin/codesign", {"--verify"}, {});
  // A failed run with empty output counts as a command failure, not as a signature with the wrong
  // team.
  commands.on("/usr/bin/codesign", {"-dv"}, {1, "", ""});
  EXPECT_EQ(failure_kind_of([&] { app_cli(bundle, commands); }), "command");
}

TEST_F(AppCliTest, MissingOrBrokenInfoPlistIsAnIoOrPlistFailure) {
  EXPECT_EQ(failure_kind_of([&] { app_cli(apps / "Nothing.app", commands); }), "io");
  auto bundle = testing::make_app_bundle(apps / "Codex.app", {});
  fs::remove(bundle / "Contents/Info.plist");
  EXPECT_EQ(failure_kind_of([&] { app_cli(bundle, commands); }), "io");
  // Plain text, a binary header followed by garbage, well-formed XML whose top value is an array
  // and not a dictionary, and XML that breaks off. The escape \x02 ends at the g only because g is
  // no hex digit; a following word that began with a to f would change the byte.
  for (std::string junk : {std::string("not a property list at all"), std::string("bplist00\x01\x02garbage"),
                           std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>"),
                           std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>")}) {
    SCOPED_TRACE(junk);
    write_file_atomic(bundle / "Contents/Info.plist", junk);
    EXPECT_EQ(failure_kind_of([&] { app_cli(bundle, commands); }), "plist");
  }
  EXPECT_TRUE(commands.calls().empty());
}

// enable, open_desktop and disable against application roots in a temporary home.
class DesktopEntryTest : public AppCliTest {
 protected:
  // Home lies below the temporary folder, so its Applications folder and the system one are
  // separate roots.
  HostPaths paths = HostPaths::for_user(folder.path() / "home");
  fs::path system_apps = folder.path() / "Applications";
  fs::path user_apps = paths.home / "Applications";
  DesktopIntegration desktop{paths, commands};
  // Lies inside the first root because enable refuses an executable outside the roots.
  fs::path wrapper = system_apps / "雁屏.app/Contents/MacOS/velmora";

  void SetUp() override {
    // The override replaces the base SetUp, so it has to be called here for the genuine signature
    // replies.
    AppCliTest::SetUp();
    fs::create_directories(system_apps);
    fs::create_directories(user_apps);
    testing::write_program(wrapper, 0755);
    // The order is the search order: both bundle names in the system root come before those in the
    // user's root.
    desktop.app_roots = {system_apps, user_apps};
    desktop.executable = wrapper;
    desktop.packaged = true;
  }
  std::string enable_refusal() {
    return refusal_of([&] { desktop.enable(); });
  }
};

TEST_F(DesktopEntryTest, EnableRecordsTheFirstGenuineBundleAndReturnsConfigured) {
  auto codex = testing::make_app_bundle(user_apps / "Codex.app", {.form = testing::PlistForm::binary});
  auto result = desktop.enable();
  EXPECT_EQ(result, (bj::object{{"status", "configured"},
                                {"message", "请通过雁屏打开 Codex；已有窗口和任务保持运行，下次启动时接入共享服务。"}}));
  EXPECT_EQ(read_desktop_config(paths),
            (bj::object{{"enabled", true}, {"app", codex.string()}, {"cli", (codex / "Contents/Resources/codex").string()},
                        {"wrapper", wrapper.string()}}));
  EXPECT_TRUE(commands.lines().size() == 2u);  // no launch
}

TEST_F(DesktopEntryTest, ForeignCodexIsPassedOverForAGenuineChatGPT) {
  // This bundle is tried first; its refusal must not end the search.
  testing::make_app_bundle(system_apps / "Codex.app", {.bundle_id = "com.example.notcodex"});
  auto chatgpt = testing::make_app_bundle(system_apps / "ChatGPT.app", {.first_cli = false, .second_cli = true});
  desktop.enable();
  auto config = read_desktop_config(paths);
  EXPECT_EQ(config.at("app"), bj::value(chatgpt.string()));
  EXPECT_EQ(config.at("cli"), bj::value((chatgpt / "Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex").string()));
}

TEST_F(DesktopEntryTest, BundleReachedThroughALinkIsStoredResolved) {
  // The bundle itself lies outside both roots and is accepted through a link in one of them. The
  // component's own executable is judged the other way: a link inside a root does not help it.
  auto real = testing::make_app_bundle(folder.path() / "store" / "Codex.app", {});
  fs::create_directory_symlink(real, user_apps / "Codex.app");
  desktop.enable();
  EXPECT_EQ(read_desktop_config(paths).at("app"), bj::value(real.string()));
}

TEST_F(DesktopEntryTest, AllCandidatesFailingAreListedInOrder) {
  testing::make_app_bundle(system_apps / "Codex.app", {.bundle_id = "com.example.notcodex"});
  testing::make_app_bundle(system_apps / "ChatGPT.app", {.first_cli = false});
  fs::create_directories(user_apps / "Codex.app");  // no Info.plist: an I/O failure
  testing::make_app_bundle(user_apps / "ChatGPT.app", {});
  write_file_atomic(user_apps / "ChatGPT.app/Contents/Info.plist", "garbage, not a plist");
  const std::string s1 = (system_apps / "Codex.app").string(), s2 = (system_apps / "ChatGPT.app").string(),
                    u1 = (user_apps / "Codex.app").string(), u2 = (user_apps / "ChatGPT.app").string();
  std::string message = enable_refusal();
  // Only the start is compared, because the third candidate fails with an I/O message whose
  // wording is not fixed here.
  EXPECT_TRUE(message.starts_with("未找到可用的官方 Codex 连接程序：" + s1 + ": 所选应用不是官方 Codex; " + s2 +
                                  ": Codex 安装不完整，未找到原生连接程序; " + u1 + ": "))
      << message;
  EXPECT_NE(message.find("; " + u2 + ": "), std::string::npos) << message;
  // Four candidates are joined by three separators.
  EXPECT_EQ(std::count(message.begin(), message.end(), ';'), 3);
  EXPECT_FALSE(fs::exists(paths.desktop_config()));

  // A failed codesign run is recorded the same way.
  fs::remove_all(user_apps);
  // Leaves one candidate, so the whole message can be compared.
  fs::remove_all(system_apps / "ChatGPT.app");
  testing::make_app_bundle(system_apps / "Codex.app", {});
  commands.on("/usr/bin/codesign", {"--verify"}, {1, "", ""});
  message = enable_refusal();
  // The candidate is named by its path in the root and the command by the resolved path; the two
  // differ when the temporary folder is itself reached through a link.
  EXPECT_EQ(message, "未找到可用的官方 Codex 连接程序：" + s1 + ": Command failed: /usr/bin/codesign --verify --deep --strict " +
                         fs::canonical(s1).string() + " (exit status 1)");
}

TEST_F(DesktopEntryTest, EnableRefusals) {
  EXPECT_EQ(enable_refusal(), "请先将官方 Codex.app 或包含 Codex 的 ChatGPT.app 安装到应用程序目录");
  write_file_atomic(system_apps / "Codex.app", "a file, not a bundle");  // skipped silently
  EXPECT_EQ(enable_refusal(), "请先将官方 Codex.app 或包含 Codex 的 ChatGPT.app 安装到应用程序目录");
  // With a usable bundle in place, the refusals that follow can only concern the component itself.
  testing::make_app_bundle(user_apps / "Codex.app", {});

  desktop.packaged = false;
  EXPECT_EQ(enable_refusal(), "请安装雁屏 Mac 组件后启用桌面共享入口");
  desktop.packaged = true;

  // Outside the roots, also through a link that lies inside them, or in a look-alike folder name.
  fs::path downloads = paths.home / "Downloads/velmora";
  testing::write_program(downloads, 0755);
  fs::create_symlink(downloads, system_apps / "velmora-link");
  fs::path lookalike = folder.path() / "Applications-old/velmora";
  testing::write_program(lookalike, 0755);
  // The second path lies inside a root but resolves outside it. The third shares the text
  // "Applications" with the root, so a comparison of plain string prefixes would accept it.
  for (const auto& exe : {downloads, system_apps / "velmora-link", lookalike}) {
    SCOPED_TRACE(exe.string());
    desktop.executable = exe;
    EXPECT_EQ(enable_refusal(), "请先将雁屏移到应用程序目录，再启用共享入口");
  }
  // The component's own place is checked before any bundle is verified.
  EXPECT_TRUE(commands.calls().empty());
  EXPECT_FALSE(fs::exists(paths.desktop_config()));
  desktop.executable = user_apps / "Velmora/velmora";  // the user's own root counts as well
  testing::write_program(desktop.executable, 0755);
  EXPECT_EQ(desktop.enable().at("status"), "configured");
}

TEST_F(DesktopEntryTest, OpenLaunchesTheAppWithTheWrapperAsItsProgram) {
  auto codex = testing::make_app_bundle(system_apps / "Codex.app", {});
  desktop.enable();
  commands.clear_calls();
  EXPECT_EQ(desktop.open_desktop(),
            (bj::object{{"status", "opening"}, {"message", "正在打开 Codex；已有窗口保持原状，任务不会被关闭。"}}));
  auto lines = commands.lines();
  // Two codesign runs come before the launch: opening verifies the stored application again and
  // does not rely on the check made by enable.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "/usr/bin/open -a " + codex.string() + " --env CODEX_CLI_PATH=" + wrapper.string());

  // The empty argument list matches whatever arguments open is given.
  commands.on("/usr/bin/open", {}, {1, "", "LSOpenURLsWithRole() failed"});
  try {
    desktop.open_desktop();
    ADD_FAILURE();
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), FailureKind::command);
  }
}

TEST_F(DesktopEntryTest, OpenRefusalsComeBeforeTheLaunch) {
  EXPECT_EQ(refusal_of([&] { desktop.open_desktop(); }), "请先启用桌面共享入口");  // no file
  testing::make_app_bundle(system_apps / "Codex.app", {});
  desktop.enable();
  // The file stays with enabled set to false, and must lead to the same refusal as no file at all.
  desktop.disable();
  commands.clear_calls();
  EXPECT_EQ(refusal_of([&] { desktop.open_desktop(); }), "请先启用桌面共享入口");
  EXPECT_TRUE(commands.calls().empty());

  desktop.enable();
  fs::remove(wrapper);  // the component moved
  commands.clear_calls();
  EXPECT_EQ(refusal_of([&] { desktop.open_desktop(); }), "雁屏组件已移动，请重新启用共享入口");
  // The application is verified before the wrapper is looked for, hence two runs and no third.
  EXPECT_EQ(commands.calls().size(), 2u);  // verified, not opened

  // The configured app no longer passes: its refusal as it is.
  testing::write_program(wrapper, 0755);
  commands.on("/usr/bin/codesign", {"-dv"}, {0, "", "TeamIdentifier=ZZZZZZZZZZ\n"});
  EXPECT_EQ(refusal_of([&] { desktop.open_desktop(); }), "无法确认 Codex 发行签名");
}

TEST_F(DesktopEntryTest, DisableKeepsThePathsAndWritesNothingWithoutAnEntry) {
  desktop.disable();
  EXPECT_FALSE(fs::exists(paths.desktop_config()));
  // The folder is checked too, since a save would have created it.
  EXPECT_FALSE(fs::exists(paths.host));
  testing::make_app_bundle(system_apps / "Codex.app", {});
  desktop.enable();
  auto before = read_desktop_config(paths);
  desktop.disable();
  auto after = read_desktop_config(paths);
  // Changing this one key and comparing whole objects proves that the stored paths survived the
  // switch-off.
  before["enabled"] = false;
  EXPECT_EQ(after, before);
  // A malformed entry is reported, never repaired.
  write_file_atomic(paths.desktop_config(), "{\"enabled\": tr");
  EXPECT_EQ(failure_kind_of([&] { desktop.disable(); }), "parse");
  EXPECT_EQ(read_file(paths.desktop_config()), "{\"enabled\": tr");
}

}  // namespace
}  // namespace velmora
