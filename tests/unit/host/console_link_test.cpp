/*
 * Checks that a link with a capability in its fragment reaches the browser through a private
 * redirect file, and is printed when no browser opens. The recording browser keeps the URL it was
 * handed, and its answer selects between these two outcomes. Two further tests cover the text
 * helpers behind this path, which encode a file path as a URL and escape the link for HTML.
 */
#include "host/console_link.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/files.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

const std::string CAPABILITY = "q3TeSt-CaPaBiLiTy_0123456789abcdefghijklmno";
const std::string LINK = "http://127.0.0.1:4321/#bootstrap=" + CAPABILITY;

class RecordingBrowser final : public Browser {
 public:
  bool available = true;
  std::vector<std::string> opened;
  // Records the URL even when it reports failure, so a test can see that opening was attempted.
  bool open(const std::string& url) override {
    opened.push_back(url);
    return available;
  }
};

class ConsoleLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A space in the path, as in "Application Support".
    char dir[] = "/tmp/velmora link-XXXXXX";
    // The template must be a writable array, because mkdtemp puts the final name into it.
    ASSERT_NE(::mkdtemp(dir), nullptr);
    home = dir;
    paths = HostPaths::for_user(home);
    paths.prepare();
  }
  void TearDown() override { fs::remove_all(home); }

  fs::path home;
  HostPaths paths;
  RecordingBrowser browser;
};

TEST_F(ConsoleLinkTest, TheBrowserGetsAPrivateFileThatLeadsToTheLink) {
  testing::internal::CaptureStdout();
  open_console_link(paths, LINK, browser);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const fs::path page = console_link_page(paths);
  ASSERT_EQ(browser.opened.size(), 1u);
  // The opener's argument names the file, and nothing of the capability.
  EXPECT_EQ(browser.opened[0], file_url(page));
  EXPECT_EQ(browser.opened[0].find("bootstrap"), std::string::npos);
  EXPECT_EQ(browser.opened[0].find(CAPABILITY), std::string::npos);
  EXPECT_EQ(page.parent_path(), paths.host);
  struct stat st {};
  ASSERT_EQ(::stat(page.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto content = read_file(page);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, redirect_page(LINK));
  EXPECT_NE(content->find("<meta http-equiv=\"refresh\" content=\"0;url=" + LINK + "\">"), std::string::npos);
  EXPECT_NE(content->find("<a href=\"" + LINK + "\">"), std::string::npos);
  // Nothing but the page is left behind by the atomic write.
  for (const auto& entry : fs::directory_iterator(paths.host))
    EXPECT_EQ(entry.path().filename().string().find("console-link."), entry.path() == page ? 0u : std::string::npos)
        << entry.path();
}

TEST_F(ConsoleLinkTest, WithoutABrowserTheLinkIsPrintedAndNoPageStays) {
  browser.available = false;
  testing::internal::CaptureStdout();
  open_console_link(paths, LINK, browser);
  // The line feed is the only addition, so the printed line can be copied as the link.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), LINK + "\n");
  EXPECT_EQ(browser.opened.size(), 1u);
  EXPECT_FALSE(fs::exists(console_link_page(paths)));
}

TEST_F(ConsoleLinkTest, FileUrlsEncodeWhatAUrlCannotHold) {
  EXPECT_EQ(file_url("/Users/li/Library/Application Support/Orrinvale/host-v2/console-link.html"),
            "file:///Users/li/Library/Application%20Support/Orrinvale/host-v2/console-link.html");
  // An unescaped # or ? would end the path and start a fragment or query, and a bare % would read
  // as an escape. The character 张 becomes its three UTF-8 bytes E5 BC A0, while slashes stay.
  EXPECT_EQ(file_url("/home/张/a#b?c%d"), "file:///home/%E5%BC%A0/a%23b%3Fc%25d");
}

TEST_F(ConsoleLinkTest, TheLinkCannotLeaveItsAttribute) {
  // The quote would close the attribute. The ampersand must be escaped once and not again inside
  // the other entities, or &quot; would turn into &amp;quot;.
  auto page = redirect_page("http://x/\"><script>alert('&')</script>");
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("http://x/&quot;&gt;&lt;script&gt;alert(&#39;&amp;&#39;)&lt;/script&gt;"), std::string::npos);
}

}  // namespace
}  // namespace velmora
