#include "router/file_links.hpp"
#include "support/router/local_images.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/json.hpp"
#include "support/router/message_scan_check.hpp"
#include "support/expect_errors.hpp"

namespace velmora {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using test_support::expect_refusal;

const std::string PNG_MAGIC("\x89PNG\r\n\x1a\n", 8);

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("vl-links-" + random_token().substr(0, 10));
    fs::create_directories(path_);
    path_ = fs::canonical(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  std::string write(const std::string& name, const std::string& bytes) const {
    auto p = path_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

 private:
  fs::path path_;
};

TEST(LocalPath, ResolvesConversationLinks) {
  struct Case {
    std::string link, path;
  };
  const std::vector<Case> cases = {
      {"</Users/me/My Notes.md:12>", "/Users/me/My Notes.md"},
      {"file:///Users/me/a%20b.txt#L3", "/Users/me/a b.txt"},
      {"file://localhost/Users/me/x.txt?raw=1", "/Users/me/x.txt"},
      {"/vl-none/b.txt:12:5", "/vl-none/b.txt"},
      {"/vl-none/a:1:2:3", "/vl-none/a:1"},
      {"/vl-none/12:5", "/vl-none/12"},
      {"/vl-none/a:", "/vl-none/a:"},
      {"<<</vl-none/a>>>", "/vl-none/a"},
      {"/vl-none/x/../y/./z//w/", "/vl-none/y/z/w"},
      {"/vl-none/../../..", "/"},
      {"/vl-none/%E4%B8%AD%E6%96%87.md", "/vl-none/中文.md"},
      {"/vl-none/中文 文件.md", "/vl-none/中文 文件.md"},
      {"/vl-none/bad%FFname", "/vl-none/bad\xEF\xBF\xBDname"},
      {"/vl-none/cut%E4%B8", "/vl-none/cut\xEF\xBF\xBD"},
      {"/vl-none/two%ED%A0%80", "/vl-none/two\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/vl-none/100%zz%4", "/vl-none/100%zz%4"},
      {"/vl-none/line%0Abreak", "/vl-none/line\nbreak"},
      {"/vl-none/hash%23part", "/vl-none/hash#part"},
  };
  for (const auto& c : cases) EXPECT_EQ(local_path(c.link), c.path) << c.link;
}

TEST(LocalPath, RefusesWhatIsNotALocalAbsolutePath) {
  for (const std::string link : {"notes.md", "docs/a.md:3", "https://example.com/a.md", "", "<>", "<<>>",
                                 "file:relative.txt", "~/notes.md", "C:\\Users\\me", "file://host",
                                 "mailto:me@example.com", " /leading-space", "/vl-none/nul%00.txt"}) {
    expect_refusal([&] { local_path(link); }, "仅支持会话中的电脑文件链接");
  }
  expect_refusal([] { local_path(std::string("/vl-none/raw\0nul", 16)); }, "仅支持会话中的电脑文件链接");
}

TEST(LocalPath, ResolvesSymbolicLinksAsFarAsThePathExists) {
  TempDir dir;
  dir.write("real/file.txt", "x");
  fs::create_directory_symlink("real", dir.path() / "rel");
  fs::create_directory_symlink(dir / "real", dir.path() / "abs");
  fs::create_symlink("missing/target", dir.path() / "dangling");
  fs::create_symlink("loop2", dir.path() / "loop1");
  fs::create_symlink("loop1", dir.path() / "loop2");
  fs::create_directories(dir.path() / "deep/er");
  fs::create_directory_symlink("../../real", dir.path() / "deep/er/up");

  EXPECT_EQ(local_path(dir / "rel/file.txt"), dir / "real/file.txt");
  EXPECT_EQ(local_path(dir / "abs/file.txt:7"), dir / "real/file.txt");
  EXPECT_EQ(local_path("file://" + dir / "rel/new%20file.txt"), dir / "real/new file.txt");
  // ".." after a link climbs from the link's target, as the system would.
  EXPECT_EQ(local_path(dir / "deep/er/up/../other"), dir / "other");
  EXPECT_EQ(local_path(dir / "real/nothing/../file.txt"), dir / "real/file.txt");
  EXPECT_EQ(local_path(dir / "dangling/x"), dir / "missing/target/x");
  EXPECT_EQ(local_path(dir / "real/file.txt/below"), dir / "real/file.txt/below");
  // A loop ends the resolution instead of hanging it.
  EXPECT_EQ(local_path(dir / "loop1/x").rfind(dir.path().string(), 0), 0u);
}

TEST(LocalPath, ArbitraryLinksGiveACanonicalPathOrTheRefusal) {
  const std::vector<std::string> parts = {"/", "/", "..", ".", "<", ">", "%", "%E4", "%B8", "%AD", "%00", "%2F",
                                          "%zz", ":", "12", "file://", "#L3", "?", "中", " ", "\n", "](", ")",
                                          "a", "tmp", std::string(1, '\0'), "\xFF", "//"};
  std::mt19937 random(20261216);
  for (int round = 0; round < 3000; ++round) {
    std::string link;
    for (int n = random() % 12; n > 0; --n) link += parts[random() % parts.size()];
    try {
      auto path = local_path(link);
      ASSERT_TRUE(path.starts_with("/")) << link;
      EXPECT_TRUE(valid_utf8(path)) << link;
      EXPECT_EQ(path.find('\0'), std::string::npos) << link;
      EXPECT_TRUE(path == "/" || !path.ends_with("/")) << link;
      std::string padded = path.size() > 1 ? path + "/" : path;
      for (const char* bad : {"//", "/./", "/../"}) EXPECT_EQ(padded.find(bad), std::string::npos) << link;
    } catch (const Refusal& r) {
      EXPECT_EQ(std::string(r.what()), "仅支持会话中的电脑文件链接");
    }
    std::set<std::string> paths;
    collect_links(bj::value(link), paths);
  }
}

std::set<std::string> collected(const bj::value& v) {
  std::set<std::string> paths;
  collect_links(v, paths);
  return paths;
}

TEST(CollectLinks, FindsMarkdownTargetsInEveryText) {
  auto message = json::parse(R"J({"method": "item/completed", "params": {"item": {"type": "agentMessage",
      "text": "See [notes](</Users/me/My Notes.md:12>) and [a](file:///Users/me/a%20b.txt#L3).\n[rel](docs/x.md) [web](https://example.com/y.md) [中文](/vl-none/报告.md)",
      "more": ["]](/vl-none/a)[b](/vl-none/b)", "[x](/vl-none/c)(/vl-none/not)", 7, null, true]}}})J");
  EXPECT_EQ(collected(message), (std::set<std::string>{"/Users/me/My Notes.md", "/Users/me/a b.txt",
                                                        "/vl-none/报告.md", "/vl-none/a", "/vl-none/b",
                                                        "/vl-none/c"}));
}

TEST(CollectLinks, FollowsTheLinkGrammar) {
  struct Case {
    std::string text;
    std::set<std::string> paths;
  };
  const std::vector<Case> cases = {
      {"[x](</vl-none/a b>)", {"/vl-none/a b"}},
      {"[x](</vl-none/a\nb (1).md>)", {"/vl-none/a\nb (1).md"}},
      {"[x](</vl-none/a b>c)", {}},          // neither form: no ")" after ">", blank in the bare form
      {"[x](</vl-none/ab>c)", {"/vl-none/ab>c"}},  // the bare form, whose leading "<" resolution drops
      {"[x](/vl-none/a b)", {}},
      {"[x](/vl-none/a\tb)", {}},
      {"[x](/vl-none/a\xE3\x80\x80" "b)", {}},  // ideographic space is white space
      {"[x](/vl-none/a\xC2\xA0" "b)", {}},      // so is no-break space
      {"[x](/vl-none/全角（括号）)", {"/vl-none/全角（括号）"}},
      {"[x]()", {}},
      {"[x](<>)", {}},
      {"[x](/vl-none/a", {}},
      {"[x](/vl-none/a)[y](</vl-none/b>)", {"/vl-none/a", "/vl-none/b"}},
      {"[x](/vl-none/a)(/vl-none/b)", {"/vl-none/a"}},
      {"[x](/vl-none/a:10)", {"/vl-none/a"}},
      {"](/vl-none/a", {}},
      {"no links at all", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(collected(bj::value(c.text)), c.paths) << c.text;
}

TEST(CollectLinks, TakesTheFileMembersOfItemsThatNameFiles) {
  auto message = json::parse(R"J([
      {"type": "imageGeneration", "path": "/vl-none/not-this.png", "savedPath": "/vl-none/saved.png"},
      {"type": "skill", "path": "/vl-none/skill/SKILL.md"},
      {"type": "mention", "path": "/vl-none/mention.txt:4"},
      {"type": "imageView", "path": "file:///vl-none/view.png"},
      {"type": "localAudio", "path": "/vl-none/a.m4a"},
      {"type": "localImage", "path": "/vl-none/i.png", "detail": "high"},
      {"type": "localImage", "path": "relative.png"},
      {"type": "localImage", "path": 12},
      {"type": "other", "path": "/vl-none/other.txt"},
      {"type": 5, "path": "/vl-none/untyped.txt"},
      {"type": "mention", "path": "/vl-none/m.md", "note": {"deep": ["[x](/vl-none/deep.md)"]}}
  ])J");
  EXPECT_EQ(collected(message),
            (std::set<std::string>{"/vl-none/saved.png", "/vl-none/skill/SKILL.md", "/vl-none/mention.txt",
                                   "/vl-none/view.png", "/vl-none/a.m4a", "/vl-none/i.png", "/vl-none/m.md",
                                   "/vl-none/deep.md"}));
}

TEST(CollectLinks, AddsToTheGivenSetAndResolvesLinks) {
  TempDir dir;
  dir.write("real/f.md", "x");
  fs::create_directory_symlink("real", dir.path() / "link");
  std::set<std::string> paths{"/already/there"};
  collect_links(bj::value("[a](" + dir / "link/f.md" + ") [b](" + dir / "link/../x/../real/f.md" + ")"), paths);
  EXPECT_EQ(paths, (std::set<std::string>{"/already/there", dir / "real/f.md"}));
}

// ---- the scan in front of link resolution, against the walk over the parsed message ----

TEST(ScanMessage, FindsWhatTheWalkOverTheParsedMessageFinds) {
  TempDir dir;
  dir.write("real/f.md", "x");
  fs::create_directory_symlink("real", dir.path() / "link");
  const std::string f = dir / "link/f.md";
  const std::string deep_open(127, '['), deep_close(127, ']');
  std::string escaped_long = "[a](/vl-none/long\\n";  // a text longer than the parser's buffer, with escapes
  for (int i = 0; i < 2000; ++i) escaped_long += "\\u4e2d\\\"";
  escaped_long += ")";
  const std::vector<std::string> cases = {
      // link texts with escapes: slashes, \u escapes (also in surrogate pairs), escaped brackets
      R"J({"text": "[a](\/vl-none\/esc.md) [b](\u002fvl-none\u002fu.md:3) [c](/vl-none/\ud83d\ude00.md)"})J",
      R"J({"text": "[a]\u0028/vl-none/paren.md\u0029 [b](<\/vl-none\/a b.md>)"})J",
      R"J({"text": "[a](file:\/\/\/vl-none\/a%20b.txt#L3)"})J",
      "{\"text\": \"" + escaped_long + "\"}",
      // links inside strings inside arrays, at every depth, and at the top
      R"J(["[a](/vl-none/a)", ["[b](/vl-none/b)", [["[c](/vl-none/c)"]]], {"x": ["[d](/vl-none/d)"]}])J",
      R"J("[top](/vl-none/top.md)")J",
      deep_open + "\"[deep](/vl-none/deep)\"" + deep_close,
      // numbers of every kind around the links, and a symbolic link on the way
      R"J({"n": [0, -1, 1.5e3, 18446744073709551615, -9223372036854775808, 1e308, 2.5E-1], "t": "[f](LINK)"})J",
      // items that name files: keys with escapes, members in any order, values of other types
      R"J({"typ\u0065": "mention", "pa\u0074h": "/vl-none/esc-key.md"})J",
      R"J({"path": "/vl-none/before-type.md", "type": "skill"})J",
      R"J({"type": "imageGeneration", "path": "/vl-none/no.png", "savedPath": "/vl-none/saved.png"})J",
      R"J({"type": "imageGeneration", "savedPath": ["/vl-none/not-text.png"]})J",
      R"J({"type": ["mention"], "path": "/vl-none/untyped.md"})J",
      R"J({"type": "mention", "path": {"path": "/vl-none/nested-path.md", "type": "skill"}})J",
      R"J({"type": "localImage", "path": "/vl-none/i.png", "detail": "high"})J",
      R"J({"content": [{"type": "localImage", "path": "LINK"}]})J",
      R"J({"type": "localimage", "path": "/vl-none/case.png"})J",
      // repeated keys: the parsed object keeps only the last member of a name
      R"J({"text": "[a](/vl-none/first.md)", "text": "[b](/vl-none/second.md)"})J",
      R"J({"a": {"type": "localImage", "path": "/vl-none/gone.png"}, "a": 1})J",
      R"J({"a": 1, "a": {"type": "localImage", "path": "/vl-none/kept.png"}})J",
      R"J({"type": "mention", "path": "/vl-none/one.md", "path": "/vl-none/two.md"})J",
      R"J({"type": "mention", "path": "/vl-none/one.md", "path": 2})J",
      R"J({"type": "mention", "path": "/vl-none/p.md", "type": "other"})J",
      R"J({"type": "other", "path": "/vl-none/p.md", "type": "skill"})J",
      R"J({"x": {"y": "[a](/vl-none/a)", "y": "[b](/vl-none/b)", "z": "[c](/vl-none/c)"}, "x": {"y": "[d](/vl-none/d)"}})J",
      R"J({"a": ["[a](/vl-none/a)"], "b": "[b](/vl-none/b)", "a": null, "c": "[a](/vl-none/a)"})J",
      // the reply and its id, as the title hand-off reads them
      R"J({"id": 7, "result": {"turn": {"id": "t"}}})J",
      R"J({"id": "x\u00e9", "id": -3, "result": {}})J",
      R"J({"id": 1, "id": {"a": 1}})J",
      R"J({"id": 1, "method": "m"})J",
      R"J({"method": "m", "method": 2, "id": 1})J",
      R"J({"result": {"id": 5}})J",
      R"J([{"id": 5}])J",
      R"J(  {"id": 18446744073709551615}  )J",
      // what json::parse refuses is refused alike
      "", "   ", "{", R"J({"a": 1,})J", R"J({"a": 1} x)J", R"J({"a": "\x"})J", "{\"a\": \"\xC3\x28\"}",
      R"J({"a": 1e400})J", R"J({"a": -1e999})J", R"J({"a": 1e-400})J", R"J([1, 2] [3])J", R"J(/* c */ {})J",
      std::string(128, '[') + std::string(128, ']'), std::string(129, '[') + std::string(129, ']'),
      "{\"a\": \"nul\\u0000in [x](/vl-none/\\u0000.md)\"}",
  };
  for (std::string text : cases) {
    for (auto at = text.find("LINK"); at != std::string::npos; at = text.find("LINK")) text.replace(at, 4, f);
    SCOPED_TRACE(text.substr(0, 200));
    EXPECT_EQ(test_support::scan_difference(text), "");
  }
}

TEST(ScanMessage, ReportsLinksImagesAndTheReplyId) {
  auto scan = scan_message(
      R"J({"id": "r1", "result": {"items": [{"type": "localImage", "path": "/vl-none/i.png"},
          "[a](/vl-none/a.md:3) [a](/vl-none/a.md:3) [b](</vl-none/b c.md>)"]}})J");
  EXPECT_TRUE(scan.has_local_image);
  EXPECT_TRUE(scan.is_reply);
  EXPECT_EQ(scan.id, bj::value("r1"));
  std::set<std::string> links(scan.links.begin(), scan.links.end());
  EXPECT_EQ(scan.links.size(), links.size()) << "each distinct text once";
  EXPECT_EQ(links, (std::set<std::string>{"/vl-none/i.png", "/vl-none/a.md:3", "/vl-none/b c.md"}));

  auto notification = scan_message(R"J({"method": "item/completed", "params": {"text": "no links"}})J");
  EXPECT_FALSE(notification.has_local_image);
  EXPECT_FALSE(notification.is_reply);
  EXPECT_TRUE(notification.links.empty());
  test_support::expect_failure([] { scan_message("{\"a\": "); }, FailureKind::parse,
                               "Invalid JSON: " + bj::make_error_code(bj::error::incomplete).message());
}

TEST(ScanMessage, AgreesWithTheWalkOnRandomDocuments) {
  // Documents built from pieces that matter to the scan: keys that name files, repeated keys, links
  // with and without escapes, nesting, numbers.
  std::mt19937 random(20261218);
  const std::vector<std::string> keys = {"type", "path", "savedPath", "text", "id", "method", "typ\\u0065", "a"};
  const std::vector<std::string> texts = {
      "localImage", "mention", "imageGeneration", "skill", "/vl-none/p.md", "[x](/vl-none/x.md:4)",
      "[y](<\\/vl-none\\/y z.md>)", "](", "[z](file:///vl-none/z%41.md)", "\\u005b\\u005d(/vl-none/u.md)", ""};
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    switch (random() % (depth > 4 ? 3 : 6)) {
      case 0: return "\"" + texts[random() % texts.size()] + "\"";
      case 1: return std::to_string(static_cast<int>(random() % 2000) - 1000);
      case 2: return random() % 2 ? "null" : "1.25e2";
      case 3: {
        std::string out = "[";
        for (int n = random() % 4, i = 0; i < n; ++i) out += (i ? "," : "") + value(depth + 1);
        return out + "]";
      }
      default: {
        std::string out = "{";
        for (int n = random() % 5, i = 0; i < n; ++i)
          out += (i ? ",\"" : "\"") + keys[random() % keys.size()] + "\":" + value(depth + 1);
        return out + "}";
      }
    }
  };
  for (int i = 0; i < 3000; ++i) {
    std::string text = value(0);
    SCOPED_TRACE(text);
    ASSERT_EQ(test_support::scan_difference(text), "");
  }
}

// Image fixtures: the magic bytes of each format followed by filler.
std::string image_bytes(const std::string& magic, std::size_t size) {
  std::string bytes = magic;
  bytes.resize(std::max(size, magic.size()), '\x5a');
  return bytes;
}

std::string written(const bj::value& v) { return json::write(v); }

bj::value local_image(const std::string& path) {
  bj::object o;
  o["type"] = "localImage";
  o["path"] = path;
  return o;
}

TEST(ImageInlining, ReplacesLocalImagesByDataUrls) {
  TempDir dir;
  auto png = dir.write("a.png", image_bytes(PNG_MAGIC, 40));
  auto jpeg = dir.write("b.jpg", image_bytes("\xFF\xD8\xFF\xE0", 30));
  auto webp = dir.write("c.webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16));
  fs::create_symlink(png, dir.path() / "link.png");

  bj::object item;
  item["type"] = "localImage";
  item["path"] = jpeg;
  item["detail"] = "high";
  item["extra"] = "dropped";
  bj::value message = {{"method", "item/completed"},
                       {"params", {{"items", {local_image(png), item, local_image(webp), local_image(dir / "link.png")}},
                                   {"text", "keep"}}}};
  auto result = resolve_local_images(message);
  auto url = [](const std::string& mime, const std::string& bytes) {
    return "data:" + mime + ";base64," + base64_encode(bytes);
  };
  auto read = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  bj::value expected = {
      {"method", "item/completed"},
      {"params",
       {{"items",
         {bj::object{{"type", "image"}, {"url", url("image/png", read(png))}, {"detail", nullptr}},
          bj::object{{"type", "image"}, {"url", url("image/jpeg", read(jpeg))}, {"detail", "high"}},
          bj::object{{"type", "image"}, {"url", url("image/webp", read(webp))}, {"detail", nullptr}},
          bj::object{{"type", "image"}, {"url", url("image/png", read(png))}, {"detail", nullptr}}}},
        {"text", "keep"}}}};
  // Member order is part of the result: compare the written texts.
  EXPECT_EQ(written(result), written(expected));
  EXPECT_TRUE(contains_local_image(message));
  EXPECT_FALSE(contains_local_image(result));
  inline_local_images(message);
  EXPECT_EQ(written(message), written(expected));
}

TEST(ImageInlining, TurnsImageProblemsIntoErrorItems) {
  TempDir dir;
  const bj::value unsupported = {{"type", "imageError"}, {"message", "暂不支持此图片格式"}};
  const bj::value too_large = {{"type", "imageError"}, {"message", "附件超过 20 MB 图片传输限制"}};
  const bj::value unreadable = {{"type", "imageError"}, {"message", "电脑上的原图已不可读取"}};
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder.png");
  struct Case {
    bj::value item;
    const bj::value& answer;
  };
  const std::vector<Case> cases = {
      {local_image(dir.write("a.gif", "GIF89a........")), unsupported},
      {local_image(dir.write("empty.png", "")), unsupported},
      {local_image(dir.write("riff.webp", std::string("RIFF\x10\0\0\0WAVEfmt ", 16))), unsupported},
      {local_image(dir.write("short.png", PNG_MAGIC.substr(0, 7))), unsupported},
      {local_image(dir.write("big.png", image_bytes(PNG_MAGIC, INLINE_IMAGE_LIMIT + 1))), too_large},
      {local_image(dir / "deleted.png"), unreadable},
      {local_image(dir / "pipe.png"), unreadable},  // never blocks on a pipe
      {local_image(dir / "folder.png"), unreadable},
      {local_image("/dev/zero"), unreadable},  // never reads a device without end
      {local_image(std::string("/dev/null\0/x.png", 16)), unreadable},
      {local_image(""), unreadable},
      {bj::value{{"type", "localImage"}}, unreadable},
      {bj::value{{"type", "localImage"}, {"path", 5}}, unreadable},
  };
  auto open_files = [] {
    std::error_code ec;
    auto it = fs::directory_iterator("/proc/self/fd", ec);
    return ec ? 0 : std::distance(it, fs::directory_iterator());
  };
  auto before = open_files();
  for (const auto& c : cases) {
    EXPECT_EQ(written(resolve_local_images(c.item)), written(c.answer)) << written(c.item);
  }
  EXPECT_EQ(open_files(), before);
}

TEST(ImageInlining, InlinesAnImageOfExactlyTheLimit) {
  TempDir dir;
  auto bytes = image_bytes(PNG_MAGIC, INLINE_IMAGE_LIMIT);
  auto path = dir.write("limit.png", bytes);
  auto result = resolve_local_images(bj::array{local_image(path)});
  const auto& image = result.as_array().at(0).as_object();
  EXPECT_EQ(image.at("type"), "image");
  EXPECT_EQ(image.at("url").as_string(), "data:image/png;base64," + base64_encode(bytes));
}

TEST(ImageInlining, LeavesEverythingElseAsItIs) {
  auto message = json::parse(R"J({"id": 7, "result": {"items": [{"type": "image", "url": "https://x/y.png"},
      {"type": "text", "text": "[x](/vl-none/a.png)", "n": 1.5, "z": [null, false, {"type": "localImag"}]}]}})J");
  EXPECT_FALSE(contains_local_image(message));
  EXPECT_EQ(written(resolve_local_images(message)), written(message));
}

// The pieces of a chunked text, checked for the notification's form; returns their `data` in order.
std::vector<std::string> pieces(const std::vector<std::string>& messages) {
  std::vector<std::string> data;
  std::string key;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto v = json::parse(messages[i]);
    const auto& o = v.as_object();
    EXPECT_EQ(o.size(), 2u);
    EXPECT_EQ(o.at("method"), "mobile/messageChunk");
    const auto& params = o.at("params").as_object();
    EXPECT_EQ(params.size(), 4u);
    std::string id(params.at("id").as_string());
    if (i == 0) key = id;
    EXPECT_EQ(id, key);
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(params.at("index").as_int64(), static_cast<std::int64_t>(i));
    EXPECT_EQ(params.at("count").as_int64(), static_cast<std::int64_t>(messages.size()));
    data.emplace_back(params.at("data").as_string());
  }
  return data;
}

std::size_t characters(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string repeat(const std::string& unit, std::size_t times) {
  std::string s;
  s.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) s += unit;
  return s;
}

TEST(MobileMessages, SendsTextsUpToTheThresholdWhole) {
  auto text = repeat("a", CHUNK_THRESHOLD);
  EXPECT_EQ(mobile_messages(text), std::vector<std::string>{text});
  EXPECT_EQ(mobile_messages("{}"), std::vector<std::string>{"{}"});
  auto over = repeat("a", CHUNK_THRESHOLD + 1);
  auto data = pieces(mobile_messages(over));
  ASSERT_EQ(data.size(), 8u);
  EXPECT_EQ(data[7].size(), 1u);
}

TEST(MobileMessages, CutsByCharactersNeverInsideOne) {
  struct Case {
    std::string text;
    std::vector<std::size_t> sizes;  // characters per piece
  };
  const std::vector<Case> cases = {
      {repeat("中", 250000), {100000, 100000, 50000}},
      {repeat("文", 300000), {100000, 100000, 100000}},
      {repeat("😀", 200001), {100000, 100000, 1}},
      {"a" + repeat("é中😀", 99999), {100000, 100000, 99998}},
      {repeat("abcdefg中", 125000), std::vector<std::size_t>(10, 100000)},  // cuts inside runs of ASCII
  };
  for (const auto& c : cases) {
    auto data = pieces(mobile_messages(c.text));
    ASSERT_EQ(data.size(), c.sizes.size());
    std::string joined;
    for (std::size_t i = 0; i < data.size(); ++i) {
      EXPECT_EQ(characters(data[i]), c.sizes[i]);
      EXPECT_TRUE(valid_utf8(data[i]));
      joined += data[i];
    }
    EXPECT_EQ(joined, c.text);
  }
}

TEST(MobileMessages, PiecesJoinBackToTheJsonText) {
  // A message text with everything that needs escaping inside a piece.
  bj::object msg;
  msg["method"] = "item/completed";
  msg["params"] = {{"text", repeat("报告 \"quoted\" back\\slash\ttab\nline\x01 [a](/vl-none/x.md) ", 20000)}};
  auto text = json::write(msg);
  ASSERT_GT(text.size(), CHUNK_THRESHOLD);
  auto messages = mobile_messages(text);
  std::string joined;
  for (const auto& d : pieces(messages)) joined += d;
  EXPECT_EQ(joined, text);
  EXPECT_TRUE(json::equal(json::parse(joined), msg));
  // Non-ASCII characters go out as they are.
  EXPECT_NE(messages[0].find("报告"), std::string::npos);
  // Each chunked message gets its own key.
  auto key = [](const std::string& m) { return json::parse(m).as_object().at("params").as_object().at("id"); };
  EXPECT_NE(key(mobile_messages(text)[0]), key(messages[0]));
}

TEST(MobileMessages, MakesIllFormedTextWellFormedBeforeCounting) {
  std::string text = repeat("ab\xFF", 300000);
  auto data = pieces(mobile_messages(text));
  std::string joined;
  for (const auto& d : data) {
    EXPECT_TRUE(valid_utf8(d));
    joined += d;
  }
  EXPECT_EQ(joined, repeat("ab\xEF\xBF\xBD", 300000));
  EXPECT_EQ(data.size(), 9u);
}

}  // namespace
}  // namespace velmora
