#include "desktop/desktop_integration.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "support/desktop/scripted_app_server.hpp"

namespace velmora {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

class DesktopConfigTest : public ::testing::Test {
 protected:
  testing::TempFolder folder;
  HostPaths paths = HostPaths::for_user(folder.path());
};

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
  bj::object value{{"enabled", true}, {"app", "/Applications/Codex.app"}, {"cli", "/Applications/Codex.app/Contents/Resources/codex"},
                   {"wrapper", "/Applications/雁屏.app/Contents/MacOS/velmora"}};
  save_desktop_config(paths, value);
  EXPECT_EQ(mode_of(paths.host), 0700u);
  EXPECT_EQ(mode_of(paths.desktop_config()), 0600u);
  EXPECT_FALSE(fs::exists(paths.host / "desktop.tmp"));
  auto text = read_file(paths.desktop_config());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"enabled": true, "app": "/Applications/Codex.app", "cli": "/Applications/Codex.app/Contents/Resources/codex", )"
            R"("wrapper": "/Applications/\u96c1\u5c4f.app/Contents/MacOS/velmora"})");
  bj::object back = read_desktop_config(paths);
  EXPECT_EQ(back, value);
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
  EXPECT_EQ(mode_of(paths.host), 0750u);
}

TEST_F(DesktopConfigTest, BadContentIsAParseFailureAndStaysAsItIs) {
  fs::create_directories(paths.host);
  for (std::string content : {"{\"enabled\": tru", "[true]", ""}) {
    SCOPED_TRACE(content);
    write_file_atomic(paths.desktop_config(), content);
    try {
      read_desktop_config(paths);
      ADD_FAILURE() << "read";
    } catch (const Failure& f) {
      EXPECT_EQ(f.kind(), "parse");
    }
    EXPECT_EQ(read_file(paths.desktop_config()), content);
  }
}

TEST_F(DesktopConfigTest, UnreadableFileIsAnIoFailure) {
  fs::create_directories(paths.desktop_config());  // a folder where the file should be
  try {
    read_desktop_config(paths);
    ADD_FAILURE() << "read";
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), "io");
  }
}

}  // namespace
}  // namespace velmora
