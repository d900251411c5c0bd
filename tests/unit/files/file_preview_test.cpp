// Previews of linked files: the checks and their texts, text decoding and its cut, archive listings
// of real archives, and Office documents made by real producers (python-docx, openpyxl, LibreOffice).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>

#include "files/file_preview.hpp"
#include "files/office_document.hpp"
#include "files/office_xml.hpp"
#include "files/text_decoding.hpp"
#include "files/zip_archive.hpp"
#include "common/encoding.hpp"
#include "support/desktop/scripted_app_server.hpp"

namespace velmora {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

const fs::path REPO_ROOT = fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path();

void write(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t characters(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

class PreviewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures_ = new testing::TempFolder();
    std::string command = "/usr/bin/python3 " + (REPO_ROOT / "tests/support/files/make_preview_fixtures.py").string() +
                          " " + fixtures_->path().string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    command = "/usr/bin/python3 " + (REPO_ROOT / "tests/support/files/make_hostile_documents.py").string() + " " +
              fixtures_->path().string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    fs::copy_file(REPO_ROOT / "tests/support/files/fixtures/deck.pptx", fixtures_->path() / "deck.pptx");
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }
  static fs::path fixture(const std::string& name) { return fixtures_->path() / name; }

  // The preview of `path` with that path linked in the session.
  bj::object preview(const fs::path& path) {
    allowed.insert(fs::weakly_canonical(path).string());
    return read_preview(bj::value(path.string()), allowed);
  }
  static std::string error_of(const bj::object& result) {
    EXPECT_EQ(result.size(), 1u) << bj::serialize(result);
    const bj::value* e = result.if_contains("error");
    return e && e->is_string() ? std::string(e->get_string()) : "<no error>";
  }
  // A ZIP archive of the given entries, written by Python's zipfile.
  std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
    fs::path dir = folder.path() / "parts";
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string script = "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      write(dir / std::to_string(i), entries[i].second);
      script += "z.write(sys.argv[1]+'.d/" + std::to_string(i) + "', '" + entries[i].first + "')\n";
    }
    script += "z.close()\n";
    fs::path out = folder.path() / "hand.docx";
    fs::remove(out);
    fs::rename(dir, out.string() + ".d");
    write(folder.path() / "make.py", script);
    std::string command = "/usr/bin/python3 " + (folder.path() / "make.py").string() + " " + out.string();
    EXPECT_EQ(std::system(command.c_str()), 0);
    fs::remove_all(out.string() + ".d");
    return read(out);
  }
  std::string html_of(const std::string& name) {
    bj::object r = preview(fixture(name));
    if (!r.contains("html")) return "<error> " + bj::serialize(r);
    EXPECT_EQ(r.at("note").as_string(), OFFICE_NOTE);
    return std::string(r.at("html").as_string());
  }

  static testing::TempFolder* fixtures_;
  testing::TempFolder folder;
  FileSet allowed;
};
testing::TempFolder* PreviewTest::fixtures_ = nullptr;

TEST_F(PreviewTest, ChecksComeInOrderWithTheirTexts) {
  fs::path linked = folder.path() / "a.txt";
  write(linked, "hi");
  // Never linked, however small.
  fs::path other = folder.path() / "b.txt";
  write(other, "x");
  EXPECT_EQ(error_of(read_preview(bj::value(other.string()), allowed)), PREVIEW_NOT_LINKED);
  // Not a local link; not text.
  EXPECT_EQ(error_of(read_preview(bj::value("https://example.com/a.txt"), allowed)), "仅支持会话中的电脑文件链接");
  EXPECT_EQ(error_of(read_preview(bj::value(""), allowed)), "仅支持会话中的电脑文件链接");
  EXPECT_EQ(error_of(read_preview(bj::value(5), allowed)), "仅支持会话中的电脑文件链接");
  // Linked, then deleted; a folder and a FIFO are no regular files (and the FIFO never blocks).
  bj::object ok = preview(linked);
  EXPECT_EQ(ok.at("text").as_string(), "hi");
  fs::remove(linked);
  EXPECT_EQ(error_of(read_preview(bj::value(linked.string()), allowed)), PREVIEW_FILE_GONE);
  fs::create_directory(folder.path() / "dir.txt");
  EXPECT_EQ(error_of(preview(folder.path() / "dir.txt")), PREVIEW_FILE_GONE);
  ASSERT_EQ(::mkfifo((folder.path() / "pipe.txt").c_str(), 0600), 0);
  EXPECT_EQ(error_of(preview(folder.path() / "pipe.txt")), PREVIEW_FILE_GONE);
  // An unreadable file gives the system's description.
  if (::geteuid() != 0) {
    fs::path locked = folder.path() / "locked.txt";
    write(locked, "secret");
    fs::permissions(locked, fs::perms::none);
    EXPECT_EQ(error_of(preview(locked)), "Permission denied");
  }
}

TEST_F(PreviewTest, LinksResolveThroughSymbolicLinksAndFileUrls) {
  fs::path target = folder.path() / "real notes.md";
  write(target, "# notes");
  fs::path link = folder.path() / "alias.md";
  fs::create_symlink(target, link);
  allowed.insert(fs::canonical(target).string());
  // The link names the target, which is linked.
  bj::object r = read_preview(bj::value(link.string()), allowed);
  EXPECT_EQ(r.at("name").as_string(), "real notes.md");
  std::string url = "file://" + fs::canonical(folder.path()).string() + "/real%20notes.md:12";
  EXPECT_EQ(read_preview(bj::value(url), allowed).at("text").as_string(), "# notes");
  // A link whose target is outside the linked files is refused although the link's own path is listed.
  fs::path outside = folder.path() / "outside.md";
  write(outside, "no");
  fs::path sneaky = folder.path() / "sneaky.md";
  fs::create_symlink(outside, sneaky);
  allowed.insert(sneaky.string());
  EXPECT_EQ(error_of(read_preview(bj::value(sneaky.string()), allowed)), PREVIEW_NOT_LINKED);
}

TEST_F(PreviewTest, SizeLimitIsInclusive) {
  fs::path exact = folder.path() / "exact.bin";
  write(exact, std::string(PREVIEW_LIMIT, 'a'));
  bj::object r = preview(exact);
  EXPECT_EQ(r.at("size").as_int64(), static_cast<std::int64_t>(PREVIEW_LIMIT));
  EXPECT_EQ(r.at("data").as_string().size(), (PREVIEW_LIMIT + 2) / 3 * 4);
  EXPECT_EQ(r.at("mime").as_string(), "application/octet-stream");
  EXPECT_FALSE(r.contains("text"));
  fs::path over = folder.path() / "over.bin";
  write(over, std::string(PREVIEW_LIMIT + 1, 'a'));
  EXPECT_EQ(error_of(preview(over)), PREVIEW_FILE_TOO_LARGE);
}

TEST_F(PreviewTest, KindsAndMimeTypes) {
  struct Case {
    const char* name;
    const char* mime;
    bool text;
  };
  for (const Case& c : std::initializer_list<Case>{{"notes.TXT", "text/plain", true},
                                                   {"data.json", "text/plain", true},
                                                   {"page.html", "text/html", true},
                                                   {"main.swift", "text/plain", true},
                                                   {"Build.Kt", "text/plain", true},
                                                   {"photo.png", "image/png", false},
                                                   {"blob", "application/octet-stream", false}}) {
    fs::path p = folder.path() / c.name;
    write(p, "{\"a\": 1}");
    bj::object r = preview(p);
    EXPECT_EQ(r.at("name").as_string(), c.name);
    EXPECT_EQ(r.at("mime").as_string(), c.mime) << c.name;
    EXPECT_EQ(r.contains("text"), c.text) << c.name;
    EXPECT_EQ(r.at("data").as_string(), base64_encode("{\"a\": 1}"));
    EXPECT_FALSE(r.contains("note"));
  }
}

TEST_F(PreviewTest, TextIsDecodedWithReplacementCharacters) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string R = "\xEF\xBF\xBD";
  for (const Case& c : std::initializer_list<Case>{
           {"\xEF\xBB\xBFhello", "hello"},                    // one mark dropped
           {"\xEF\xBB\xBF\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},    // only one
           {"a\x80z", "a" + R + "z"},                         // stray continuation
           {"\xE2\x82z", R + "z"},                            // truncated sequence: one replacement
           {"\xF0\x9F\x98", R},                               // truncated at the end
           {"\xC0\xAF", R + R},                               // overlong lead bytes
           {"\xED\xA0\x80", R + R + R},                       // surrogate
           {"\xF4\x90\x80\x80", R + R + R + R},               // beyond U+10FFFF
           {"\xFF中\xFE", R + "中" + R},
           {"ok \xF0\x9F\x98\x80 \xE4\xB8\xAD", "ok \xF0\x9F\x98\x80 \xE4\xB8\xAD"}}) {
    EXPECT_EQ(decode_text(c.bytes), c.text);
    fs::path p = folder.path() / "t.txt";
    write(p, c.bytes);
    EXPECT_EQ(preview(p).at("text").as_string(), c.text);
  }
}

TEST_F(PreviewTest, LongTextIsCutByCharactersWithANoteByBytes) {
  fs::path ascii = folder.path() / "big.log";
  write(ascii, std::string(1500000, 'x'));
  bj::object r = preview(ascii);
  EXPECT_EQ(r.at("text").as_string().size(), TEXT_CUT);
  EXPECT_EQ(r.at("note").as_string(), LARGE_TEXT_NOTE);

  std::string wide;
  for (int i = 0; i < 400000; ++i) wide += "中";
  fs::path chinese = folder.path() / "wide.txt";
  write(chinese, wide);
  r = preview(chinese);
  EXPECT_EQ(characters(r.at("text").as_string()), 400000u);
  EXPECT_EQ(r.at("note").as_string(), LARGE_TEXT_NOTE);

  // The cut never splits a character; exactly TEXT_CUT bytes get no note.
  std::string mixed = "中" + std::string(TEXT_CUT - 3, 'y');
  write(chinese, mixed);
  r = preview(chinese);
  EXPECT_EQ(r.at("text").as_string(), mixed);
  EXPECT_FALSE(r.contains("note"));
  write(chinese, std::string(TEXT_CUT - 1, 'y') + "中中");
  r = preview(chinese);
  EXPECT_EQ(characters(r.at("text").as_string()), TEXT_CUT);
  EXPECT_TRUE(std::string_view(r.at("text").as_string()).ends_with("y中"));
}

TEST_F(PreviewTest, ArchiveListingsFollowTheCentralDirectory) {
  bj::object r = preview(fixture("mixed.zip"));
  EXPECT_EQ(r.at("mime").as_string(), "application/zip");
  EXPECT_EQ(r.at("text").as_string(),
            "         5  a.txt\n"
            "      6000  文件夹/说明.md\n"
            "         0  empty/\n"
            "   1234567  big.bin");
  EXPECT_FALSE(r.contains("note"));
  EXPECT_EQ(preview(fixture("infozip.zip")).at("text").as_string(),
            "         5  plain.txt\n"
            "         0  目录/\n"
            "         7  目录/中文名.txt");
  // 2000 entries at most.
  std::string many(preview(fixture("many.zip")).at("text").as_string());
  EXPECT_EQ(std::count(many.begin(), many.end(), '\n'), 1999);
  EXPECT_TRUE(many.ends_with("f1999.txt"));
  // Sizes as declared, nothing expanded; longer numbers are not cut; encrypted entries are listed.
  EXPECT_EQ(preview(fixture("declared-huge.zip")).at("text").as_string(), "4294967280  word/document.xml");
  EXPECT_NE(std::string(preview(fixture("encrypted.zip")).at("text").as_string()).find("word/document.xml"),
            std::string::npos);
  // Not archives.
  for (const char* name : {"truncated.zip", "cut.zip"}) {
    std::string e = error_of(preview(fixture(name)));
    EXPECT_TRUE(e.starts_with("Not a readable ZIP archive")) << name << ": " << e;
  }
  fs::path text = folder.path() / "fake.apk";
  write(text, "just text");
  EXPECT_TRUE(error_of(preview(text)).starts_with("Not a readable ZIP archive"));
}

TEST_F(PreviewTest, WordParagraphsInDocumentOrder) {
  EXPECT_EQ(html_of("report.docx"),
            "<p>第一段 &lt;b&gt; &amp; &quot;quotes&quot; &#x27;single&#x27;</p>"
            "<p>Bold run joined</p><p>cell A</p><p>cell B</p>");
}

TEST_F(PreviewTest, WorksheetsWithSharedStringsInSheetNumberOrder) {
  EXPECT_EQ(html_of("table.xlsx"),
            "<h3>sheet1.xml</h3><table>"
            "<tr><td>名称</td><td>count</td><td>note</td></tr>"
            "<tr><td>apple</td><td>3</td><td>a&lt;b</td></tr>"
            "<tr><td>pear</td><td>4.5</td></tr>"
            "</table><h3>sheet2.xml</h3><table><tr><td>second sheet</td></tr></table>");
  std::string ten = html_of("ten.xlsx");
  EXPECT_LT(ten.find("sheet2.xml"), ten.find("sheet10.xml"));
  EXPECT_LT(ten.find("sheet9.xml"), ten.find("sheet10.xml"));
  EXPECT_LT(ten.find("sheet one"), ten.find("sheet 2"));
}

TEST_F(PreviewTest, SlidesInSlideNumberOrderWithoutHeadings) {
  std::string html = html_of("deck.pptx");
  std::string expected = "<p>Slide 1 第1页</p><p>Tom &amp; Jerry &lt;tag&gt;</p><p>second line</p>";
  for (int i = 2; i <= 11; ++i) expected += "<p>Slide " + std::to_string(i) + " 第" + std::to_string(i) + "页</p>";
  EXPECT_EQ(html, expected);
}

TEST_F(PreviewTest, HandMadePartsFollowTheRules) {
  // Nested paragraphs show their text twice; elements without a namespace never match; the cell
  // rules: v text, inline strings, shared strings with rich-text runs joined.
  std::string word = zip_of({{"word/document.xml",
                              "<d xmlns:w='urn:w' xmlns:a='urn:a'><w:p><w:t>outer </w:t><a:p><a:t>inner</a:t></a:p>"
                              "<w:t>end</w:t></w:p><p><t>plain</t></p><w:p><w:t></w:t></w:p>"
                              "<w:p><w:r>not held<w:t>held<x:b xmlns:x='urn:x'>child</x:b></w:t></w:r></w:p></d>"}});
  EXPECT_EQ(office_html_of(word), "<p>outer innerend</p><p>inner</p><p>held</p>");

  const std::string NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  std::string sheet = zip_of(
      {{"xl/worksheets/sheet1.xml",
        "<worksheet xmlns='" + NS + "'><sheetData><row><c t='s'><v>1</v></c><c t='inlineStr'><is><t>in</t><t>line</t></is></c>"
        "<c><v></v>fallback</c><c t='s'><v> 0 </v></c></row><row/></sheetData></worksheet>"},
       {"xl/sharedStrings.xml",
        "<sst xmlns='" + NS + "'><si><t>zero</t></si><si><r><t>ri</t></r><r><t>ch</t></r></si></sst>"}});
  EXPECT_EQ(office_html_of(sheet),
            "<h3>sheet1.xml</h3><table><tr><td>rich</td><td>inline</td><td>fallback</td><td>zero</td></tr>"
            "<tr></tr></table>");
}

TEST_F(PreviewTest, BadDocumentsGiveErrorObjectsWithoutData) {
  fs::path fake = folder.path() / "fake.docx";
  write(fake, "plain text");
  EXPECT_TRUE(error_of(preview(fake)).starts_with("Not a readable ZIP archive"));
  EXPECT_EQ(error_of(preview(fixture("expands.xlsx"))), DOCUMENT_TOO_LARGE);
  EXPECT_EQ(error_of(preview(fixture("declared-huge.docx"))), DOCUMENT_TOO_LARGE);
  EXPECT_EQ(error_of(preview(fixture("understated.docx"))), DOCUMENT_PART_TOO_LARGE);
  EXPECT_EQ(error_of(preview(fixture("broken.docx"))).substr(0, 14), "mismatched tag");
  EXPECT_TRUE(error_of(preview(fixture("bad-index.xlsx"))).starts_with("shared-string index out of range"));
  EXPECT_TRUE(error_of(preview(fixture("bad-number.xlsx"))).starts_with("invalid literal"));
  EXPECT_FALSE(error_of(preview(fixture("encrypted.docx"))).empty());
}

TEST_F(PreviewTest, HostileDocumentsAreRefusedOrCutWithoutExpandingThem) {
  // Entity expansions of every kind end at the document type declaration, before any expansion.
  for (const char* name : {"laughs.docx", "entity-flood.docx", "entity-flood-nested.docx"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error_of(preview(fixture(name))), DOCTYPE_REFUSED);
  }
  // Bounds the parser would not set by itself: nesting, one token's length, and a long run of
  // elements that show nothing, which ends the part with what it showed (here: nothing).
  EXPECT_EQ(error_of(preview(fixture("nested-flood.docx"))), NESTING_TOO_DEEP);
  EXPECT_EQ(error_of(preview(fixture("long-token.docx"))), TOKEN_TOO_LARGE);
  EXPECT_EQ(html_of("element-flood.docx"), "");
  // Millions of empty shared strings are held compactly, and the last one is still found.
  EXPECT_EQ(html_of("string-flood.xlsx"), "<h3>sheet1.xml</h3><table><tr><td></td></tr></table>");
}

TEST_F(PreviewTest, PartsStopWhereNothingMoreCanShow) {
  auto document = [&](std::vector<std::pair<std::string, std::string>> entries) { return zip_of(entries); };
  const std::string W = "<w:document xmlns:w='urn:w'><w:body>";
  // A run of quiet elements below the bound keeps the part going; above it the part ends there.
  auto quiet_run = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "<w:b/>";
    return out;
  };
  EXPECT_EQ(office_html_of(document({{"word/document.xml", W + "<w:p><w:t>a</w:t></w:p>" + quiet_run(QUIET_ELEMENT_LIMIT - 10) +
                                                               "<w:p><w:t>b</w:t></w:p></w:body></w:document>"}})),
            "<p>a</p><p>b</p>");
  EXPECT_EQ(office_html_of(document({{"word/document.xml", W + "<w:p><w:t>a</w:t></w:p>" + quiet_run(QUIET_ELEMENT_LIMIT + 10) +
                                                               "<w:p><w:t>b</w:t></w:p></w:body></w:document>"}})),
            "<p>a</p>");
  // Depth up to the bound is served: document, body, paragraphs and the t, DEPTH_LIMIT open at once.
  std::string deep = W;
  for (std::size_t i = 3; i < DEPTH_LIMIT; ++i) deep += "<w:p>";
  deep += "<w:t>deep</w:t>";
  for (std::size_t i = 3; i < DEPTH_LIMIT; ++i) deep += "</w:p>";
  deep += "</w:body></w:document>";
  EXPECT_NE(office_html_of(document({{"word/document.xml", deep}})).find("<p>deep</p>"), std::string::npos);
  // Once the HTML is full, the rest is not parsed: a later part's damage no longer matters.
  std::string full = W + "<w:p><w:t>" + std::string(TEXT_CUT, 'a') + "</w:t></w:p></w:body></w:document>";
  std::string html = office_html_of(document({{"ppt/slides/slide1.xml", full}, {"ppt/slides/slide2.xml", "<broken"}}));
  EXPECT_EQ(characters(html), TEXT_CUT);
}

TEST_F(PreviewTest, ARequestToStopEndsThePreview) {
  StopSource ended;
  ended.request_stop();
  allowed.insert(fs::weakly_canonical(fixture("report.docx")).string());
  EXPECT_EQ(error_of(read_preview(bj::value(fixture("report.docx").string()), allowed, ended.get_token())), PREVIEW_STOPPED);
  StopSource going_on;
  EXPECT_TRUE(read_preview(bj::value(fixture("report.docx").string()), allowed, going_on.get_token()).contains("html"));
}

}  // namespace
}  // namespace velmora
