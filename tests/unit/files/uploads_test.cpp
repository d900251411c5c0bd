// Uploads into the staging folder, browsing folders and selecting files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fstream>

#include "files/uploads.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "support/files/loop_driver.hpp"
#include "support/desktop/scripted_app_server.hpp"
#include "support/expect_errors.hpp"

namespace velmora {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using test_support::expect_failure;
using test_support::expect_refusal;

const std::string ID = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

void write(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// One session's uploads, driven from the test's thread.
class TestUploads {
 public:
  explicit TestUploads(fs::path root) : uploads_(std::move(root), driver_.workers()) {}
  bj::object start(bj::value params) { return driver_.run(uploads_.start(std::move(params))); }
  bj::object chunk(bj::value params) { return driver_.run(uploads_.chunk(std::move(params))); }
  void close() { driver_.run(uploads_.close()); }

 private:
  testing::LoopDriver driver_;
  Uploads uploads_;
};

class UploadTest : public ::testing::Test {
 protected:
  fs::path root() const { return folder.path() / "base" / "mobile-attachments"; }
  bj::object start_params(std::string name, std::string_view content, std::string id = ID) {
    return bj::object{{"id", id}, {"name", name}, {"size", content.size()}, {"sha256", sha256_hex(content)}};
  }
  bj::object chunk_params(std::uint64_t offset, std::string_view data, std::string id = ID) {
    return bj::object{{"id", id}, {"offset", offset}, {"data", base64_encode(data)}};
  }

  testing::TempFolder folder;
  TestUploads uploads{folder.path() / "base" / "mobile-attachments"};
};

TEST(UploadIds, UsualTextFormsBecomeCanonical) {
  for (const char* form : {"3F2504E0-4F89-11D3-9A0C-0305E82C3301", "3f2504e04f8911d39a0c0305e82c3301",
                           "{3f2504e0-4f89-11d3-9a0c-0305e82c3301}", "urn:uuid:3f2504e0-4f89-11d3-9a0c-0305e82c3301",
                           "URN:UUID:{3F2504E04F8911D39A0C0305E82C3301}"})
    EXPECT_EQ(canonical_uuid(form), ID) << form;
  for (const char* bad : {"", "3f2504e0", "3f2504e0-4f89-11d3-9a0c-0305e82c330g", "3f2504e0-4f8911d3-9a0c-0305e82c3301-",
                          "../../etc/passwd-0000-0000-000000000000", "{3f2504e04f8911d39a0c0305e82c3301"})
    expect_refusal([&] { canonical_uuid(bad); }, "badly formed hexadecimal UUID string");
}

TEST_F(UploadTest, UploadInPiecesLandsInTheStagingFolder) {
  std::string content(600000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  bj::object started = uploads.start(start_params("报告 final.bin", content, "3F2504E0-4F89-11D3-9A0C-0305E82C3301"));
  EXPECT_EQ(bj::serialize(started), "{\"id\":\"" + ID + "\",\"offset\":0}");
  fs::path folder_path = fs::canonical(root()) / ID;
  EXPECT_EQ(mode_of(folder_path), 0700u);
  EXPECT_EQ(mode_of(folder_path / ".upload.part"), 0600u);
  // The uppercase id is not the one start returned.
  expect_failure([&] { uploads.chunk(chunk_params(0, "x", "3F2504E0-4F89-11D3-9A0C-0305E82C3301")); }, FailureKind::missing_member,
                 "'3F2504E0-4F89-11D3-9A0C-0305E82C3301'");
  std::size_t offset = 0;
  while (offset < content.size()) {
    std::size_t n = std::min<std::size_t>(UPLOAD_PIECE_LIMIT, content.size() - offset);
    bj::object r = uploads.chunk(chunk_params(offset, std::string_view(content).substr(offset, n)));
    offset += n;
    if (offset < content.size()) EXPECT_EQ(r.at("offset").as_int64(), static_cast<std::int64_t>(offset));
    else EXPECT_EQ(bj::serialize(r), "{\"path\":\"" + (folder_path / "报告 final.bin").string() + "\",\"complete\":true}");
  }
  EXPECT_EQ(read(folder_path / "报告 final.bin"), content);
  EXPECT_EQ(mode_of(folder_path / "报告 final.bin"), 0600u);
  EXPECT_FALSE(fs::exists(folder_path / ".upload.part"));
  // The pending entry is gone; a new start of the same file answers complete without a partial file.
  expect_failure([&] { uploads.chunk(chunk_params(0, "")); }, FailureKind::missing_member, "'" + ID + "'");
  bj::object again = uploads.start(start_params("报告 final.bin", content));
  EXPECT_TRUE(again.at("complete").as_bool());
  EXPECT_FALSE(fs::exists(folder_path / ".upload.part"));
  // Another file under that name and id is refused.
  expect_refusal([&] { uploads.start(start_params("报告 final.bin", "other")); }, std::string(UPLOAD_ID_TAKEN));
  // A second name under the same id is fine.
  EXPECT_EQ(uploads.start(start_params("second.txt", "2")).at("offset").as_int64(), 0);
}

TEST_F(UploadTest, PartialFilesLeftForADayAreRemovedAtStart) {
  const auto now = std::chrono::system_clock::now();
  auto touch = [&](const fs::path& file, std::chrono::hours age) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "bytes";
    timespec t{std::chrono::system_clock::to_time_t(now - age), 0};
    timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  touch(root() / "abandoned" / ".upload.part", std::chrono::hours(25));
  touch(root() / "beside-a-file" / ".upload.part", std::chrono::hours(25));
  touch(root() / "beside-a-file" / "done.txt", std::chrono::hours(30 * 24));
  touch(root() / "recent" / ".upload.part", std::chrono::hours(23));
  EXPECT_EQ(remove_abandoned_uploads(root(), now), 2);
  EXPECT_FALSE(fs::exists(root() / "abandoned"));
  EXPECT_FALSE(fs::exists(root() / "beside-a-file" / ".upload.part"));
  EXPECT_TRUE(fs::exists(root() / "beside-a-file" / "done.txt"));
  EXPECT_TRUE(fs::exists(root() / "recent" / ".upload.part"));
  EXPECT_EQ(remove_abandoned_uploads(folder.path() / "nowhere", now), 0);
}

TEST_F(UploadTest, StartChecksNamesSizesAndDigests) {
  std::string long_name(UPLOAD_NAME_LIMIT, 'n');
  std::string long_chinese;
  for (std::size_t i = 0; i < UPLOAD_NAME_LIMIT; ++i) long_chinese += "名";
  for (const std::string& name : {std::string(""), std::string("."), std::string(".."), std::string(".upload.part"),
                                  std::string("a/b"), std::string("a\\b"), std::string("tab\there"), std::string("nl\n"),
                                  long_name + "n", std::string("../escape")})
    expect_refusal([&] { uploads.start(start_params(name, "x")); }, std::string(UPLOAD_NAME_INVALID));
  bj::object number_name = start_params("x", "x");
  number_name["name"] = 5;
  expect_refusal([&] { uploads.start(number_name); }, std::string(UPLOAD_NAME_INVALID));
  EXPECT_EQ(uploads.start(start_params(".profile", "x")).at("offset").as_int64(), 0);
  EXPECT_EQ(uploads.start(start_params(long_name, "x")).at("offset").as_int64(), 0);
  // 200 Chinese characters pass the check (600 bytes) but no file system takes such a name.
  EXPECT_ANY_THROW(uploads.start(start_params(long_chinese, "x")));

  auto with = [&](const char* key, bj::value v) {
    bj::object p = start_params("f.bin", "x");
    p[key] = std::move(v);
    return p;
  };
  const std::string size_text(UPLOAD_SIZE_OR_DIGEST_INVALID);
  EXPECT_EQ(uploads.start(with("size", UPLOAD_LIMIT)).at("offset").as_int64(), 0);
  for (bj::value size : {bj::value(UPLOAD_LIMIT + 1), bj::value(-1), bj::value(1.0), bj::value("1"), bj::value(true)})
    expect_refusal([&] { uploads.start(with("size", size)); }, size_text);
  std::string upper = sha256_hex("x");
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  for (const std::string& digest : {upper, std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'g')})
    expect_refusal([&] { uploads.start(with("sha256", bj::value(digest))); }, size_text);
  expect_failure([&] { uploads.start(with("sha256", 5)); }, FailureKind::wrong_type, "'sha256' must be text");

  // Missing members in reading order; an id of the wrong type.
  for (const char* key : {"id", "name", "size", "sha256"}) {
    bj::object p = start_params("f.bin", "x");
    p.erase(key);
    expect_failure([&] { uploads.start(p); }, FailureKind::missing_member, std::string("'") + key + "'");
  }
  expect_failure([&] { uploads.start(with("id", 7)); }, FailureKind::wrong_type, "'id' must be text");
  expect_refusal([&] { uploads.start(with("id", "not-a-uuid")); }, "badly formed hexadecimal UUID string");
  // Nothing outside the staging root was made.
  for (const auto& entry : fs::recursive_directory_iterator(folder.path())) {
    std::string p = entry.path().string();
    EXPECT_TRUE(p.starts_with(root().string()) || root().string().starts_with(p)) << p;
  }
}

TEST_F(UploadTest, ChunksMustComeInOrderWithinTheDeclaredSize) {
  std::string content(UPLOAD_PIECE_LIMIT + 10, 'c');
  uploads.start(start_params("f.bin", content));
  const std::string piece_text(UPLOAD_PIECE_INVALID);
  expect_refusal([&] { uploads.chunk(chunk_params(0, std::string(UPLOAD_PIECE_LIMIT + 1, 'c'))); }, piece_text);
  expect_refusal([&] { uploads.chunk(chunk_params(5, "c")); }, piece_text);
  EXPECT_EQ(uploads.chunk(chunk_params(0, std::string(UPLOAD_PIECE_LIMIT, 'c'))).at("offset").as_int64(),
            static_cast<std::int64_t>(UPLOAD_PIECE_LIMIT));
  expect_refusal([&] { uploads.chunk(chunk_params(0, "c")); }, piece_text);  // a replay
  expect_refusal([&] { uploads.chunk(chunk_params(UPLOAD_PIECE_LIMIT, std::string(11, 'c'))); }, piece_text);
  bj::object text_offset = chunk_params(UPLOAD_PIECE_LIMIT, "c");
  text_offset["offset"] = "262144";
  expect_refusal([&] { uploads.chunk(text_offset); }, piece_text);
  // Strict base64: white space, the URL-safe alphabet, wrong or missing fill.
  for (const char* data : {"YW Jj", "YWJj\n", "-_-_", "YQ", "YQ=", "YQ===", "YR=="}) {
    bj::object p = chunk_params(UPLOAD_PIECE_LIMIT, "");
    p["data"] = data;
    EXPECT_THROW(uploads.chunk(p), Refusal) << data;
  }
  for (const char* key : {"id", "data", "offset"}) {
    bj::object p = chunk_params(UPLOAD_PIECE_LIMIT, "c");
    p.erase(key);
    expect_failure([&] { uploads.chunk(p); }, FailureKind::missing_member, std::string("'") + key + "'");
  }
  // Refusals changed nothing: the rest completes the upload.
  EXPECT_TRUE(uploads.chunk(chunk_params(UPLOAD_PIECE_LIMIT, std::string(10, 'c'))).at("complete").as_bool());
}

TEST_F(UploadTest, RestartEmptiesThePartialFileAndAZeroByteUploadCompletes) {
  uploads.start(start_params("f.bin", "abcdef"));
  uploads.chunk(chunk_params(0, "abc"));
  uploads.start(start_params("f.bin", "abcdef"));
  expect_refusal([&] { uploads.chunk(chunk_params(3, "def")); }, std::string(UPLOAD_PIECE_INVALID));
  uploads.chunk(chunk_params(0, "abc"));
  EXPECT_TRUE(uploads.chunk(chunk_params(3, "def")).at("complete").as_bool());

  const std::string other = "7d2a7b8e-0000-4000-8000-000000000001";
  uploads.start(start_params("empty", "", other));
  bj::object done = uploads.chunk(chunk_params(0, "", other));
  EXPECT_TRUE(done.at("complete").as_bool());
  EXPECT_EQ(fs::file_size(std::string(done.at("path").as_string())), 0u);
}

TEST_F(UploadTest, WrongDigestKeepsThePartialFileUntilTheSessionCloses) {
  bj::object p = start_params("f.bin", "right");
  p["sha256"] = sha256_hex("wrong");
  uploads.start(p);
  expect_refusal([&] { uploads.chunk(chunk_params(0, "right")); }, std::string(UPLOAD_DIGEST_MISMATCH));
  expect_refusal([&] { uploads.chunk(chunk_params(5, "")); }, std::string(UPLOAD_DIGEST_MISMATCH));
  fs::path folder_path = fs::canonical(root()) / ID;
  EXPECT_FALSE(fs::exists(folder_path / "f.bin"));
  EXPECT_EQ(read(folder_path / ".upload.part"), "right");

  const std::string second = "7d2a7b8e-0000-4000-8000-000000000002";
  uploads.start(start_params("g.bin", "ggg", second));
  uploads.chunk(chunk_params(0, "g", second));
  fs::remove(fs::canonical(root()) / second / ".upload.part");  // already gone: ignored
  uploads.close();
  EXPECT_FALSE(fs::exists(folder_path / ".upload.part"));
  EXPECT_TRUE(fs::is_directory(folder_path));
}

TEST_F(UploadTest, ASecondSessionCannotContinueButFindsTheCompletedFile) {
  uploads.start(start_params("f.bin", "abc"));
  uploads.chunk(chunk_params(0, "abc"));
  TestUploads later(root());
  expect_failure([&] { later.chunk(chunk_params(3, "")); }, FailureKind::missing_member, "'" + ID + "'");
  EXPECT_TRUE(later.start(start_params("f.bin", "abc")).at("complete").as_bool());
}

class BrowseTest : public ::testing::Test {
 protected:
  BrowseTest() {
    fs::create_directories(home / "docs");
    fs::create_directories(home / "Zeta");
    fs::create_directories(home / ".hidden-dir");
    for (const char* name : {"B", "a", "C", "a.png", "b.mp4", "c.pdf", ".secret", "Straße.txt", "strasse.md"})
      write(home / name, name);
    fs::create_symlink(home / "a.png", home / "link.png");
    fs::create_symlink(home / "gone", home / "broken.png");
    ::mkfifo((home / "pipe").c_str(), 0600);
  }
  std::vector<std::string> names(const bj::object& result) {
    std::vector<std::string> out;
    for (const auto& e : result.at("folders").as_array()) out.emplace_back(e.at("name").as_string());
    return out;
  }

  testing::TempFolder folder;
  fs::path home = fs::canonical(folder.path()) / "home";
};

TEST_F(BrowseTest, FoldersFirstThenCaseFoldedNames) {
  bj::object r = browse(bj::object(), home);
  EXPECT_EQ(r.at("path").as_string(), home.string());
  EXPECT_EQ(r.at("parent").as_string(), home.parent_path().string());
  // ß folds to ss: "Straße.txt" and "strasse.md" are equal up to ".md"/".txt".
  EXPECT_EQ(names(r), (std::vector<std::string>{"docs", "Zeta", "a", "a.png", "B", "b.mp4", "C", "c.pdf", "link.png",
                                                "strasse.md", "Straße.txt"}));
  const bj::object& link = r.at("folders").as_array()[8].as_object();
  EXPECT_EQ(link.at("path").as_string(), (home / "link.png").string());  // the entry itself, not resolved
  EXPECT_EQ(link.at("size").as_int64(), 5);                               // the target's size
  EXPECT_EQ(link.at("mime").as_string(), "image/png");
  EXPECT_FALSE(link.at("directory").as_bool());
  const bj::object& docs = r.at("folders").as_array()[0].as_object();
  EXPECT_TRUE(docs.at("directory").as_bool());
  EXPECT_EQ(docs.at("mime").as_string(), "application/octet-stream");
  // Null and empty paths mean the home folder too; a relative step is resolved.
  EXPECT_EQ(browse(bj::object{{"path", nullptr}}, home).at("path"), r.at("path"));
  EXPECT_EQ(browse(bj::object{{"path", (home / "docs" / "..").string()}}, home).at("path"), r.at("path"));
  EXPECT_EQ(browse(bj::object{{"path", "/"}}, home).at("parent").as_string(), "/");
}

TEST_F(BrowseTest, MediaFilterKeepsFoldersImagesAndVideos) {
  for (bj::value on : {bj::value(true), bj::value(1), bj::value("yes"), bj::value(bj::array{1})})
    EXPECT_EQ(names(browse(bj::object{{"media", on}}, home)),
              (std::vector<std::string>{"docs", "Zeta", "a.png", "b.mp4", "link.png"}));
  for (bj::value off : {bj::value(false), bj::value(nullptr), bj::value(0), bj::value(""), bj::value(bj::array()),
                        bj::value(bj::object())})
    EXPECT_EQ(names(browse(bj::object{{"media", off}}, home)).size(), 11u);
}

TEST_F(BrowseTest, FilesAndMissingPathsAreRefused) {
  expect_refusal([&] { browse(bj::object{{"path", (home / "a").string()}}, home); }, std::string(BROWSE_NOT_A_FOLDER));
  EXPECT_THROW(browse(bj::object{{"path", (home / "missing").string()}}, home), fs::filesystem_error);
  expect_failure([&] { browse(bj::object{{"path", 5}}, home); }, FailureKind::wrong_type, "'path' must be text");
}

TEST_F(BrowseTest, SelectOnlyWhatBrowseShowed) {
  FileSet selectable;
  bj::object p{{"path", (home / "c.pdf").string()}};
  expect_refusal([&] { select(p, selectable); }, std::string(SELECT_NOT_BROWSED));
  selectable.insert((home / "c.pdf").string());
  bj::object first = select(p, selectable);
  EXPECT_EQ(first.at("name").as_string(), "c.pdf");
  EXPECT_EQ(first.at("size").as_int64(), 5);
  EXPECT_EQ(first.at("remote").as_string(), (home / "c.pdf").string());
  EXPECT_EQ(first.at("local").as_string(), "");
  EXPECT_EQ(first.at("mime").as_string(), "application/pdf");
  EXPECT_EQ(first.at("id").as_string().size(), 36u);
  EXPECT_NE(select(p, selectable).at("id"), first.at("id"));
  // A link shown by browse is picked as its target.
  selectable.insert((home / "a.png").string());
  EXPECT_EQ(select(bj::object{{"path", (home / "link.png").string()}}, selectable).at("remote").as_string(),
            (home / "a.png").string());
  // A folder, even when listed, is no file to pick; too large a file is refused.
  selectable.insert((home / "docs").string());
  expect_refusal([&] { select(bj::object{{"path", (home / "docs").string()}}, selectable); },
                 std::string(SELECT_NOT_BROWSED));
  fs::resize_file(home / "c.pdf", UPLOAD_LIMIT + 1);
  expect_refusal([&] { select(p, selectable); }, std::string(SELECT_TOO_LARGE));
  fs::resize_file(home / "c.pdf", UPLOAD_LIMIT);
  EXPECT_EQ(select(p, selectable).at("size").as_int64(), static_cast<std::int64_t>(UPLOAD_LIMIT));
  expect_failure([&] { select(bj::object(), selectable); }, FailureKind::missing_member, "'path'");
  EXPECT_THROW(select(bj::object{{"path", (home / "nope").string()}}, selectable), fs::filesystem_error);
}

}  // namespace
}  // namespace velmora
