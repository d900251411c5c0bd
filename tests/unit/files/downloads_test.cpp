// APK downloads: refusals in their order, the size boundary on sparse files, the limit of 4, pieces by
// offset, a file changed after start, and LAN offers made and withdrawn with the downloads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <fstream>
#include <thread>

#include "files/downloads.hpp"
#include "files/local_path.hpp"
#include "files/lan_transfer.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/errors.hpp"
#include "support/files/loop_driver.hpp"
#include "support/desktop/scripted_app_server.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

std::string refusal_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Refusal& r) {
    return r.what();
  } catch (const Failure& e) {
    return "Failure " + std::string(to_string(e.kind()));
  }
  return "no refusal";
}

void write(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

void sparse(const fs::path& p, off_t size) {
  std::ofstream(p).close();
  ASSERT_EQ(::truncate(p.c_str(), size), 0);
}

// Sets the modification time to a fixed point one second away from the current one.
void touch(const fs::path& p) {
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  struct timeval times[2] = {{st.st_atime, 0}, {st.st_mtime + 1, 0}};
  ASSERT_EQ(::utimes(p.c_str(), times), 0);
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// Scripted ifconfig output.
class FakeCommands : public Commands {
 public:
  CommandResult run(const std::string& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds) override {
    calls.push_back(program);
    if (fail) throw Failure(FailureKind::command, "cannot start " + program);
    return CommandResult{status, output, ""};
  }
  std::string output;
  int status = 0;
  bool fail = false;
  std::vector<std::string> calls;
};

class DownloadsTest : public ::testing::Test {
 protected:
  fs::path file(const std::string& name, const std::string& content) {
    fs::path p = folder.path() / name;
    write(p, content);
    allowed.insert(local_path(p.string()));
    return p;
  }
  bj::object start(const fs::path& p) { return downloads.start(bj::object{{"path", p.string()}}, allowed); }
  std::string start_refusal(const bj::value& params) {
    return refusal_of([&] { downloads.start(params, allowed); });
  }
  bj::object chunk(const bj::value& id, bj::value offset) {
    return downloads.chunk(bj::object{{"id", id}, {"offset", offset}});
  }

  // One session's downloads, driven from the test's thread.
  struct TestDownloads {
    bj::object start(bj::value params, const FileSet& allowed) { return driver.run(table.start(std::move(params), allowed)); }
    bj::object chunk(bj::value params) { return driver.run(table.chunk(std::move(params))); }
    bj::object end(bj::value params) { return driver.run(table.end(std::move(params))); }
    void close() { driver.run(table.close()); }
    std::size_t open_count() const { return table.open_count(); }
    testing::LoopDriver driver;
    Downloads table{driver.workers()};
  };

  testing::TempFolder folder;
  FileSet allowed;
  TestDownloads downloads;
};

TEST_F(DownloadsTest, StartRefusesInTheOrderOfItsChecks) {
  file("app.zip", "zip");
  file("empty.apk", "");
  fs::create_directory(folder.path() / "dir.apk");
  allowed.insert(local_path((folder.path() / "dir.apk").string()));
  ASSERT_EQ(::mkfifo((folder.path() / "pipe.apk").c_str(), 0600), 0);
  allowed.insert(local_path((folder.path() / "pipe.apk").string()));
  write(folder.path() / "unlinked.apk", "x");
  // A link whose target is elsewhere: the resolved target is what was linked and what is checked.
  write(folder.path() / "secret.txt", "secret");
  fs::create_symlink(folder.path() / "secret.txt", folder.path() / "link.apk");
  allowed.insert(local_path((folder.path() / "link.apk").string()));

  struct Case {
    bj::value params;
    std::string expected;
  };
  const std::string dir = folder.path().string();
  std::vector<Case> cases = {
      {bj::object{{"path", dir + "/unlinked.apk"}}, std::string(DOWNLOAD_NOT_LINKED)},
      {bj::object{{"path", dir + "/app.zip"}}, std::string(DOWNLOAD_NOT_APK)},
      {bj::object{{"path", dir + "/link.apk"}}, std::string(DOWNLOAD_NOT_APK)},
      {bj::object{{"path", dir + "/empty.apk"}}, std::string(DOWNLOAD_BAD_SIZE)},
      {bj::object{{"path", dir + "/dir.apk"}}, std::string(DOWNLOAD_BAD_SIZE)},
      {bj::object{{"path", dir + "/pipe.apk"}}, std::string(DOWNLOAD_BAD_SIZE)},  // never waits for a writer
      {bj::object{{"path", "relative/app.apk"}}, NOT_A_LOCAL_LINK},
      {bj::object{{"path", "https://example.com/app.apk"}}, NOT_A_LOCAL_LINK},
      {bj::object(), NOT_A_LOCAL_LINK},
      {bj::object{{"path", 5}}, "Failure wrong_type"},
      {bj::array{}, "Failure wrong_type"},
      {bj::object{{"path", dir + "/missing.apk"}}, std::string(DOWNLOAD_NOT_LINKED)},
  };
  for (const auto& c : cases) EXPECT_EQ(start_refusal(c.params), c.expected) << bj::serialize(c.params);
  EXPECT_EQ(downloads.open_count(), 0u);

  // Linked, then gone before the start: the system's text.
  fs::path gone = file("gone.apk", "x");
  fs::remove(gone);
  EXPECT_EQ(start_refusal(bj::object{{"path", gone.string()}}), "Failure io");
}

TEST_F(DownloadsTest, SuffixIsComparedWithoutCaseAndLinksAreResolved) {
  std::string content = pattern(1000);
  fs::path p = file("app-release.APK", content);
  bj::object r = downloads.start(bj::object{{"path", "<file://" + p.string() + ":12>"}}, allowed);
  EXPECT_EQ(r.at("name"), "app-release.APK");
  EXPECT_EQ(r.at("size"), 1000);
  EXPECT_EQ(r.at("sha256"), bj::value(sha256_hex(content)));
  EXPECT_EQ(r.at("id").as_string().size(), 32u);
  EXPECT_FALSE(r.contains("lan"));
}

TEST_F(DownloadsTest, SizeLimitIsInclusiveOnSparseFiles) {
  fs::path exact = folder.path() / "exact.apk";
  fs::path over = folder.path() / "over.apk";
  sparse(exact, DOWNLOAD_SIZE_LIMIT);
  sparse(over, DOWNLOAD_SIZE_LIMIT + 1);
  allowed.insert(local_path(exact.string()));
  allowed.insert(local_path(over.string()));
  EXPECT_EQ(start_refusal(bj::object{{"path", over.string()}}), DOWNLOAD_BAD_SIZE);
  bj::object r = start(exact);
  EXPECT_EQ(r.at("size"), DOWNLOAD_SIZE_LIMIT);
  // SHA-256 of 512 MiB of zero bytes.
  EXPECT_EQ(r.at("sha256"), "9acca8e8c22201155389f65abbf6bc9723edc7384ead80503839f49dcc56d767");
  bj::object last = chunk(r.at("id"), DOWNLOAD_SIZE_LIMIT - 1);
  EXPECT_EQ(last.at("data"), "AA==");
}

TEST_F(DownloadsTest, AtMostFourOpenDownloads) {
  fs::path p = file("a.apk", "abc");
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.emplace_back(start(p).at("id").as_string());
  EXPECT_EQ(start_refusal(bj::object{{"path", p.string()}}), DOWNLOAD_TOO_MANY);
  // A refused start takes no place; an ended download frees one.
  EXPECT_EQ(downloads.open_count(), 4u);
  EXPECT_EQ(downloads.end(bj::object{{"id", ids[1]}}), (bj::object{{"complete", true}}));
  EXPECT_EQ(downloads.open_count(), 3u);
  EXPECT_NO_THROW(start(p));
  EXPECT_EQ(downloads.end(bj::object{{"id", "unknown"}}), (bj::object{{"complete", true}}));
  EXPECT_EQ(downloads.end(bj::object{{"id", 7}}), (bj::object{{"complete", true}}));
  EXPECT_EQ(downloads.end(bj::array{}), (bj::object{{"complete", true}}));
}

TEST_F(DownloadsTest, PiecesByOffset) {
  std::string content = pattern(600000);
  fs::path p = file("app.apk", content);
  bj::object r = start(p);
  bj::value id = r.at("id");
  struct Piece {
    std::int64_t offset;
    std::size_t size;
  };
  // In any order, and again.
  for (auto piece : {Piece{524288, 75712}, Piece{0, 262144}, Piece{262144, 262144}, Piece{0, 262144}, Piece{599999, 1},
                     Piece{7, 262144}}) {
    bj::object c = chunk(id, piece.offset);
    EXPECT_EQ(c.at("offset"), piece.offset);
    auto bytes = base64_decode(std::string(c.at("data").as_string()));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, content.substr(piece.offset, piece.size)) << piece.offset;
  }
  for (const bj::value& bad : {bj::value(600000), bj::value(-1), bj::value(1.5), bj::value(true), bj::value("0"),
                               bj::value(nullptr), bj::value(1.0), bj::value(std::uint64_t(1) << 63)})
    EXPECT_EQ(refusal_of([&] { chunk(id, bad); }), DOWNLOAD_BAD_OFFSET) << bj::serialize(bad);
  EXPECT_EQ(refusal_of([&] { downloads.chunk(bj::object{{"id", id}}); }), DOWNLOAD_BAD_OFFSET);
  EXPECT_EQ(refusal_of([&] { chunk("nope", 0); }), DOWNLOAD_GONE);
  EXPECT_EQ(refusal_of([&] { downloads.chunk(bj::object{{"offset", 0}}); }), DOWNLOAD_GONE);
  downloads.end(bj::object{{"id", id}});
  EXPECT_EQ(refusal_of([&] { chunk(id, 0); }), DOWNLOAD_GONE);
}

TEST_F(DownloadsTest, ChangedFileIsRefusedUntilStartedAgain) {
  std::string content = pattern(300000);
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
  };
  std::vector<Case> cases = {
      {"touched", [](const fs::path& p) { touch(p); }},
      {"truncated", [](const fs::path& p) { ASSERT_EQ(::truncate(p.c_str(), 10), 0); }},
      {"appended", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more"; }},
      {"replaced", [this](const fs::path& p) {
         write(folder.path() / "new.tmp", "other");
         fs::rename(folder.path() / "new.tmp", p);
       }},
  };
  for (const auto& c : cases) {
    fs::path p = file(c.name + ".apk", content);
    bj::value id = start(p).at("id");
    EXPECT_NO_THROW(chunk(id, 0));
    c.change(p);
    EXPECT_EQ(refusal_of([&] { chunk(id, 0); }), DOWNLOAD_CHANGED) << c.name;
    EXPECT_EQ(refusal_of([&] { chunk(id, 262144); }), DOWNLOAD_CHANGED) << c.name;
    downloads.end(bj::object{{"id", id}});
    // Started again, the download serves the file as it is now.
    bj::object again = start(p);
    EXPECT_EQ(again.at("size").as_int64(), static_cast<std::int64_t>(fs::file_size(p))) << c.name;
    EXPECT_NO_THROW(chunk(again.at("id"), 0)) << c.name;
    downloads.end(bj::object{{"id", again.at("id")}});
  }
}

// With the LAN server running: an offer per start while the Mac has a private address, withdrawn by
// end and close; none without a private address; a listing that cannot run fails the start.
TEST(DownloadsLan, OffersFollowTheDownloads) {
  testing::TempFolder folder;
  HostPaths paths = HostPaths::for_user(folder.path() / "home");
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  asio::thread_pool pool(1);
  FakeCommands commands;
  commands.output = "en0: flags=8863<UP>\n\tinet 192.168.1.20 netmask 0xffffff00\n";
  LanSettings settings;
  settings.listen_address = "127.0.0.1";  // in place of the offered address
  LanTransfer lan(io.get_executor(), pool.get_executor(), commands, settings);
  // Everything the server and the downloads hold lives on the loop.
  auto on_loop = [&](auto op) { return asio::co_spawn(io, std::move(op), asio::use_future).get(); };
  auto read = [&](auto f) {
    return on_loop([f]() -> asio::awaitable<decltype(f())> { co_return f(); }());
  };
  on_loop(lan.start(paths));
  Downloads downloads(pool.get_executor(), &lan);
  FileSet allowed;
  fs::path p = folder.path() / "app.apk";
  write(p, "apk");
  allowed.insert(local_path(p.string()));
  bj::object params{{"path", p.string()}};
  auto start = [&] { return on_loop(downloads.start(params, allowed)); };
  auto tickets = [&] { return read([&] { return lan.ticket_count(); }); };

  bj::object a = start();
  bj::object b = start();
  ASSERT_TRUE(a.contains("lan"));
  const bj::object& offer = a.at("lan").as_object();
  EXPECT_EQ(offer.at("addresses"), (bj::array{"192.168.1.20"}));
  EXPECT_EQ(offer.at("port"), read([&] { return lan.port(); }));
  EXPECT_EQ(offer.at("certificateSha256"), bj::value(read([&] { return lan.pin(); })));
  EXPECT_EQ(offer.at("ticket").as_string().size(), 43u);
  EXPECT_EQ(tickets(), 2u);
  on_loop(downloads.end(bj::object{{"id", a.at("id")}}));
  EXPECT_EQ(tickets(), 1u);
  on_loop(downloads.close());
  EXPECT_EQ(tickets(), 0u);
  EXPECT_EQ(read([&] { return downloads.open_count(); }), 0u);

  commands.output = "lo0: flags=8049<UP,LOOPBACK>\n\tinet 127.0.0.1 netmask 0xff000000\n";
  bj::object c = start();
  EXPECT_FALSE(c.contains("lan"));
  EXPECT_EQ(tickets(), 0u);

  commands.status = 1;  // a listing that fails names no address
  EXPECT_FALSE(start().contains("lan"));
  commands.fail = true;  // one that cannot run fails the start, which then holds no place
  EXPECT_EQ(refusal_of([&] { start(); }), "Failure io");
  EXPECT_EQ(read([&] { return downloads.open_count(); }), 2u);
  on_loop(downloads.close());
  on_loop(lan.close());
  work.reset();
  loop.join();
  pool.join();
}

}  // namespace
}  // namespace velmora
