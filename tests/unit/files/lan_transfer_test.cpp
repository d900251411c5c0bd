// The LAN transfer server: interface listing on recorded ifconfig outputs, certificate choice and
// generation, tickets, and transfers to an independent client (python3-websockets over TLS, the
// server accepted by its certificate pin alone) on the loopback address.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <functional>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <atomic>
#include <ctime>
#include <fstream>
#include <future>
#include <thread>

#include "files/lan_transfer.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/errors.hpp"
#include "support/desktop/scripted_app_server.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path CLIENT = fs::path(__FILE__).parent_path().parent_path().parent_path() / "support" / "bridge" /
                        "lan_client.py";

// ---- interface addresses ----

const char* MACOS_IFCONFIG = R"(lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384
	options=1203<RXCSUM,TXCSUM,TXSTATUS,SW_TIMESTAMP>
	inet 127.0.0.1 netmask 0xff000000
	inet6 ::1 prefixlen 128
	inet6 fe80::1%lo0 prefixlen 64 scopeid 0x1
en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500
	ether 3c:22:fb:00:00:01
	inet6 fe80::1c2f:aa:bb:cc%en0 prefixlen 64 secured scopeid 0x6
	inet 192.168.1.20 netmask 0xffffff00 broadcast 192.168.1.255
	status: active
utun3: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1380
	inet 10.8.0.2 --> 10.8.0.1 netmask 0xffffff00
en1: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500
	inet 169.254.3.4 netmask 0xffff0000 broadcast 169.254.255.255
bridge100: flags=8a63<UP,BROADCAST,SMART,RUNNING,ALLMULTI,SIMPLEX,MULTICAST> mtu 1500
	inet 192.168.1.20 netmask 0xffffff00 broadcast 192.168.1.255
)";

const char* LINUX_IFCONFIG = R"(eth0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500
        inet 172.17.0.5  netmask 255.255.0.0  broadcast 172.17.255.255
        inet6 fe80::42:acff:fe11:5  prefixlen 64  scopeid 0x20<link>
        ether 02:42:ac:11:00:05  txqueuelen 0  (Ethernet)

lo: flags=73<UP,LOOPBACK,RUNNING>  mtu 65536
        inet 127.0.0.1  netmask 255.0.0.0
        loop  txqueuelen 1000  (Local Loopback)

wlan0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500
        inet 10.1.2.3  netmask 255.255.255.0  broadcast 10.1.2.255
)";

TEST(LanAddresses, RecordedOutputs) {
  struct Case {
    std::string name;
    std::string output;
    std::vector<std::string> expected;
  };
  std::string eight;
  for (int i = 1; i <= 8; ++i) eight += "en" + std::to_string(i) + ": flags=1<UP>\n\tinet 10.0.0." + std::to_string(i) + " netmask 0xff000000\n";
  std::vector<Case> cases = {
      {"macOS form", MACOS_IFCONFIG, {"192.168.1.20"}},
      {"Linux form", LINUX_IFCONFIG, {"172.17.0.5", "10.1.2.3"}},
      {"first six of eight", eight, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6"}},
      {"public, shared and edge ranges",
       "en0: x\n\tinet 8.8.8.8 netmask 0\n\tinet 100.64.0.1 netmask 0\n\tinet 172.32.0.1 netmask 0\n"
       "\tinet 172.15.255.255 netmask 0\n\tinet 172.31.255.254 netmask 0\n\tinet 192.169.0.1 netmask 0\n"
       "\tinet 11.0.0.1 netmask 0\n\tinet 10.255.255.255 netmask 0\n",
       {"172.31.255.254", "10.255.255.255"}},
      {"skipped interfaces", "lo1: x\n\tinet 10.0.0.1\nipsec0: x\n\tinet 10.0.0.2\nutun0: x\n\tinet 10.0.0.3\n", {}},
      {"lines that name no address",
       "en0: x\ninet 10.0.0.1\n\tinet6 10.0.0.2\n\tinet addr:10.0.0.3  Bcast\n\tinet 10.0.0.4x\n\tinet 10.0.0.300\n"
       "\tinet 10.0.0\n\tinet 10.0.0.5_a\n\t inet 10.0.0.6/24\r\n",
       {"10.0.0.6"}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(private_addresses(c.output), c.expected) << c.name;
}

// ---- certificates ----

struct Cert {
  explicit Cert(const fs::path& p) {
    FILE* f = std::fopen(p.c_str(), "r");
    x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
  }
  ~Cert() { X509_free(x); }
  X509* x = nullptr;
};

mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LanCertificate, GeneratedOnceAsSpecifiedAndKept) {
  testing::TempFolder folder;
  HostPaths paths = HostPaths::for_user(folder.path() / "home");
  std::time_t before = std::time(nullptr);
  CertificateFiles files = lan_certificate(paths);
  EXPECT_EQ(files.certificate, paths.host / "lan.crt");
  EXPECT_EQ(files.key, paths.host / "lan.key");
  EXPECT_EQ(mode_of(paths.host), 0700u);
  EXPECT_EQ(mode_of(files.certificate), 0600u);
  EXPECT_EQ(mode_of(files.key), 0600u);
  EXPECT_TRUE(read(files.key).starts_with("-----BEGIN PRIVATE KEY-----\n"));  // PKCS#8, unencrypted

  Cert cert(files.certificate);
  ASSERT_TRUE(cert.x);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.x), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Velmora local transfer");
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert.x)), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.x), X509_get_issuer_name(cert.x)), 0);
  EXPECT_EQ(X509_get_ext_count(cert.x), 0);
  EXPECT_EQ(X509_get_signature_nid(cert.x), NID_ecdsa_with_SHA256);
  EVP_PKEY* key = X509_get0_pubkey(cert.x);
  ASSERT_TRUE(key);
  char group[32] = {};
  EVP_PKEY_get_group_name(key, group, sizeof group, nullptr);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(cert.x, key), 1);  // self-signed
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.x), nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_FALSE(BN_is_zero(serial));
  EXPECT_LE(BN_num_bytes(serial), 20);
  BN_free(serial);
  // From a minute ago to 3650 days on.
  int days = 0, seconds = 0;
  ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.x), X509_get0_notAfter(cert.x));
  EXPECT_EQ(days, 3650);
  EXPECT_NEAR(seconds, 60, 5);
  std::time_t not_before = 0;
  struct tm tm {};
  ASN1_TIME_to_tm(X509_get0_notBefore(cert.x), &tm);
  not_before = timegm(&tm);
  EXPECT_NEAR(static_cast<double>(not_before), static_cast<double>(before - 60), 5);

  // The pin is the SHA-256 of the DER encoding, and stays while the files do.
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.x, &der);
  std::string expected_pin = sha256_hex(std::string_view(reinterpret_cast<char*>(der), n));
  OPENSSL_free(der);
  EXPECT_EQ(certificate_pin(files.certificate), expected_pin);
  std::string pem = read(files.certificate);
  lan_certificate(paths);
  EXPECT_EQ(read(files.certificate), pem);

  // A missing key: both written anew, a new pin.
  fs::remove(files.key);
  lan_certificate(paths);
  EXPECT_NE(certificate_pin(files.certificate), expected_pin);
  EXPECT_TRUE(fs::exists(files.key));
}

// A crash between the two writes leaves a key of one pair beside the certificate of another (or a
// file cut short): the pair is made anew instead of failing every LAN start.
TEST(LanCertificate, APairThatDoesNotMatchIsMadeAnew) {
  testing::TempFolder folder;
  HostPaths paths = HostPaths::for_user(folder.path() / "home");
  CertificateFiles files = lan_certificate(paths);
  std::string pin = certificate_pin(files.certificate);
  generate_lan_certificate(folder.path() / "other.crt", folder.path() / "other.key");
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"another pair's key", [&] { fs::copy_file(folder.path() / "other.key", files.key, fs::copy_options::overwrite_existing); }},
      {"a key cut short", [&] { fs::resize_file(files.key, 40); }},
      {"a certificate cut short", [&] { fs::resize_file(files.certificate, 40); }},
  };
  for (const auto& [name, damage] : cases) {
    SCOPED_TRACE(name);
    damage();
    CertificateFiles again = lan_certificate(paths);
    EXPECT_EQ(again.certificate, files.certificate);
    std::string new_pin = certificate_pin(again.certificate);
    EXPECT_NE(new_pin, pin);
    pin = new_pin;
    Cert cert(again.certificate);
    ASSERT_TRUE(cert.x);
    BIO* bio = BIO_new_file(again.key.c_str(), "r");
    ASSERT_TRUE(bio);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_TRUE(key);
    EXPECT_EQ(X509_check_private_key(cert.x, key), 1);
    EVP_PKEY_free(key);
    EXPECT_EQ(certificate_pin(lan_certificate(paths).certificate), new_pin) << "a matching pair is kept";
  }
}

TEST(LanCertificate, OwnersPairInTheBaseFolderWinWhenComplete) {
  testing::TempFolder folder;
  HostPaths paths = HostPaths::for_user(folder.path() / "home");
  fs::create_directories(paths.base);
  generate_lan_certificate(paths.base / "server.crt", paths.base / "other.key");
  // Only server.crt: the host folder's pair.
  EXPECT_EQ(lan_certificate(paths).certificate, paths.host / "lan.crt");
  fs::remove_all(paths.host);
  fs::rename(paths.base / "other.key", paths.base / "server.key");
  CertificateFiles files = lan_certificate(paths);
  EXPECT_EQ(files.certificate, paths.base / "server.crt");
  EXPECT_EQ(files.key, paths.base / "server.key");
  EXPECT_FALSE(fs::exists(paths.host / "lan.crt"));
  EXPECT_FALSE(fs::exists(paths.host / "lan.key"));
  // A certificate file that holds none.
  std::ofstream(paths.base / "server.crt") << "not a certificate";
  EXPECT_THROW(certificate_pin(paths.base / "server.crt"), Failure);
}

// ---- the server ----

void sparse_file(const fs::path& p, off_t size) {
  std::ofstream(p).close();
  ASSERT_EQ(::truncate(p.c_str(), size), 0);
}

class FakeCommands : public Commands {
 public:
  CommandResult run(const std::string& program, const std::vector<std::string>&, std::chrono::milliseconds) override {
    if (fail) throw Failure(FailureKind::command, "cannot start " + program);
    return CommandResult{0, output, ""};
  }
  std::string output = "en0: flags=8863<UP>\n\tinet 192.168.1.20 netmask 0xffffff00\n";
  bool fail = false;
};

// The server on a loop of its own thread, as in the service; the test thread plays the downloads,
// each call made on the loop.
class LanOnLoop {
 public:
  LanOnLoop(asio::io_context& io, asio::thread_pool& pool, Commands& commands, LanSettings settings)
      : io_(io), lan_(io.get_executor(), pool.get_executor(), commands, std::move(settings)) {}
  void start(const HostPaths& paths) { asio::co_spawn(io_, lan_.start(paths), asio::use_future).get(); }
  std::optional<bj::object> offer(const std::string& owner, std::shared_ptr<SharedFile> file, const struct stat& status) {
    return asio::co_spawn(io_, lan_.offer(owner, std::move(file), status), asio::use_future).get();
  }
  void revoke(const std::string& owner) {
    on_loop([&] {
      lan_.revoke(owner);
      return 0;
    });
  }
  bool running() { return on_loop([&] { return lan_.running(); }); }
  int port() { return on_loop([&] { return lan_.port(); }); }
  std::string pin() { return on_loop([&] { return lan_.pin(); }); }
  std::size_t ticket_count() { return on_loop([&] { return lan_.ticket_count(); }); }
  asio::awaitable<void> close() { return lan_.close(); }

 private:
  template <typename F>
  std::invoke_result_t<F&> on_loop(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }
  asio::io_context& io_;
  LanTransfer lan_;
};

class LanServerTest : public ::testing::Test {
 protected:
  LanServerTest() {
    settings.listen_address = "127.0.0.1";
    settings.keepalive = 1s;
    settings.handshake_timeout = 2s;
    settings.ticket_check_timeout = 2s;
    settings.clock = [this] { return clock ? clock() : now.load(); };
    lan = std::make_unique<LanOnLoop>(io, pool, commands, settings);
    loop = std::thread([this] { io.run(); });
  }
  // A server with other settings in place of the first.
  void reconfigure(const std::function<void(LanSettings&)>& change) {
    if (lan->running()) asio::co_spawn(io, lan->close(), asio::use_future).get();
    change(settings);
    lan = std::make_unique<LanOnLoop>(io, pool, commands, settings);
  }
  ~LanServerTest() override {
    if (lan->running()) asio::co_spawn(io, lan->close(), asio::use_future).get();
    work.reset();
    io.stop();
    loop.join();
    pool.join();
  }

  void start() { lan->start(paths); }

  struct Offer {
    std::string ticket;
    std::shared_ptr<SharedFile> file;
  };
  Offer offer(const fs::path& p, const std::string& owner = "d1") {
    auto file = SharedFile::open(p);
    auto status = *file->status();
    auto o = lan->offer(owner, file, status);
    EXPECT_TRUE(o);
    if (!o) return {};
    return {std::string(o->at("ticket").as_string()), file};
  }

  // Runs the client with `options` (port and pin added) and gives what it printed last.
  bj::object client(bj::object options, const std::function<void()>& when_paused = nullptr) {
    options["port"] = lan->port();
    options["pin"] = lan->pin();
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    std::string arg = bj::serialize(options);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execl("/usr/bin/python3", "python3", CLIENT.c_str(), arg.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, n);
      if (text == "paused\n") {
        if (when_paused) when_paused();
        text.clear();
        EXPECT_EQ(::write(in[1], "\n", 1), 1);
      }
    }
    ::close(out[0]);
    ::close(in[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    try {
      return bj::parse(text).as_object();
    } catch (const std::exception&) {
      ADD_FAILURE() << "client printed: " << text;
      return {};
    }
  }

  LanSettings settings;
  testing::TempFolder folder;
  HostPaths paths = HostPaths::for_user(folder.path() / "home");
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::thread_pool pool{2};
  FakeCommands commands;
  std::atomic<double> now{1000};
  std::function<double()> clock;  // when set (before the server starts), read instead of `now`
  std::unique_ptr<LanOnLoop> lan;
  std::thread loop;
};

TEST_F(LanServerTest, OffersOnlyWhileRunningAndWithAPrivateAddress) {
  fs::path p = folder.path() / "a.apk";
  std::ofstream(p) << "x";
  auto file = SharedFile::open(p);
  auto status = *file->status();
  EXPECT_FALSE(lan->offer("d1", file, status));  // not running
  EXPECT_EQ(lan->port(), 0);
  EXPECT_EQ(lan->pin(), "");
  start();
  EXPECT_EQ(lan->port(), 0);  // listening waits for an offer
  EXPECT_EQ(lan->pin(), certificate_pin(paths.host / "lan.crt"));
  start();  // a second start changes nothing
  EXPECT_EQ(lan->pin(), certificate_pin(paths.host / "lan.crt"));
  commands.output = LINUX_IFCONFIG;
  auto o = lan->offer("d1", file, status);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->at("addresses"), (bj::array{"172.17.0.5", "10.1.2.3"}));
  EXPECT_NE(lan->port(), 0);
  EXPECT_EQ(o->at("port"), lan->port());
  EXPECT_EQ(lan->ticket_count(), 1u);
  commands.output = "lo0: x\n\tinet 127.0.0.1\n";
  EXPECT_FALSE(lan->offer("d1", file, status));
  EXPECT_EQ(lan->ticket_count(), 1u);
  commands.fail = true;
  EXPECT_THROW(lan->offer("d1", file, status), Failure);

  // revoke: the owner's tickets and every expired one.
  commands.fail = false;
  commands.output = MACOS_IFCONFIG;
  lan->offer("d2", file, status);
  lan->offer("d3", file, status);
  now = now + 60;
  lan->offer("d4", file, status);
  EXPECT_EQ(lan->ticket_count(), 4u);
  lan->revoke("d2");
  EXPECT_EQ(lan->ticket_count(), 3u);
  now = now + 61;  // the first three are past 120 seconds now
  lan->revoke("nobody");
  EXPECT_EQ(lan->ticket_count(), 1u);
}

TEST_F(LanServerTest, StreamsTheFileInFramesThenCompletes) {
  start();
  std::string content(150000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13);
  fs::path p = folder.path() / "a.apk";
  std::ofstream(p, std::ios::binary) << content;
  Offer o = offer(p);
  bj::object r = client({{"ticket", o.ticket}});
  EXPECT_EQ(r.at("status"), 101);
  EXPECT_EQ(r.at("frames"), (bj::array{65536, 65536, 18928}));
  EXPECT_EQ(r.at("sha256"), bj::value(sha256_hex(content)));
  EXPECT_EQ(r.at("texts"), (bj::array{R"({"complete": true})"}));
  EXPECT_EQ(r.at("close"), (bj::array{1000, "Complete"}));
  EXPECT_EQ(lan->ticket_count(), 0u);  // used up

  // The used ticket is refused before the handshake (while another ticket keeps the server listening).
  offer(p, "d2");
  bj::object again = client({{"ticket", o.ticket}});
  EXPECT_EQ(again.at("status"), 401);
  EXPECT_EQ(again.at("body"), "Transfer authorization expired\n");
}

TEST_F(LanServerTest, SparseFileOfTheLargestSize) {
  start();
  fs::path p = folder.path() / "big.apk";
  {
    std::ofstream out(p, std::ios::binary);
    out.seekp(536870912 - 4);
    out << "tail";
  }
  Offer o = offer(p);
  bj::object r = client({{"ticket", o.ticket}, {"timeout", 300}});
  EXPECT_EQ(r.at("frame_count"), 8192);
  EXPECT_EQ(r.at("received"), 536870912);
  EXPECT_EQ(r.at("max_frame"), 65536);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::string zeros(1 << 20, '\0');
  for (int i = 0; i < 511; ++i) EVP_DigestUpdate(ctx, zeros.data(), zeros.size());
  EVP_DigestUpdate(ctx, zeros.data(), zeros.size() - 4);
  EVP_DigestUpdate(ctx, "tail", 4);
  std::array<std::uint8_t, 32> md{};
  EVP_DigestFinal_ex(ctx, md.data(), nullptr);
  EVP_MD_CTX_free(ctx);
  std::string expected = to_hex(md);
  EXPECT_EQ(r.at("sha256"), bj::value(expected));
  EXPECT_EQ(r.at("close"), (bj::array{1000, "Complete"}));
}

TEST_F(LanServerTest, ChangedOrClosedFileEndsTheTransferWith1011) {
  start();
  struct Case {
    std::string name;
    std::function<void(const fs::path&, SharedFile&)> change;
  };
  std::vector<Case> cases = {
      {"touched",
       [](const fs::path& p, SharedFile&) {
         struct stat st;
         ::stat(p.c_str(), &st);
         struct timeval t[2] = {{st.st_atime, 0}, {st.st_mtime + 1, 0}};
         ::utimes(p.c_str(), t);
       }},
      {"truncated", [](const fs::path& p, SharedFile&) { ::truncate(p.c_str(), 100); }},
      {"download ended", [](const fs::path&, SharedFile& f) { f.close(); }},
  };
  for (const auto& c : cases) {
    // Larger than what the socket buffers hold while the client pauses.
    fs::path p = folder.path() / (c.name + ".apk");
    sparse_file(p, 256 << 20);
    Offer o = offer(p);
    bj::object r = client({{"ticket", o.ticket}, {"pause_after", 2}}, [&] { c.change(p, *o.file); });
    EXPECT_EQ(r.at("close"), (bj::array{1011, "File changed or unavailable"})) << c.name;
    EXPECT_LT(r.at("received").as_int64(), 256 << 20) << c.name;
    EXPECT_EQ(r.at("texts"), bj::array{}) << c.name;
  }
}

TEST_F(LanServerTest, RefusedTicketsAndRequests) {
  start();
  fs::path p = folder.path() / "a.apk";
  std::ofstream(p) << "abc";
  Offer o = offer(p);
  struct Case {
    std::string name;
    bj::object options;
  };
  std::vector<Case> cases = {
      {"query string", {{"ticket", o.ticket}, {"target", "/apk?x=1"}}},
      {"other target", {{"ticket", o.ticket}, {"target", "/"}}},
      {"lower-case scheme word", {{"auth", "bearer " + o.ticket}}},
      {"no header", {{"auth", nullptr}}},
      {"unknown ticket", {{"ticket", random_token()}}},
  };
  for (const auto& c : cases) {
    bj::object r = client(c.options);
    EXPECT_EQ(r.at("status"), 401) << c.name;
    EXPECT_EQ(r.at("body"), "Transfer authorization expired\n") << c.name;
  }
  EXPECT_EQ(lan->ticket_count(), 1u);  // refusals at the handshake leave the ticket in place

  // 121 seconds after the offer: refused, although still in the table.
  now = now + 121;
  bj::object late = client({{"ticket", o.ticket}});
  EXPECT_EQ(late.at("status"), 401);
  EXPECT_EQ(lan->ticket_count(), 1u);
}

TEST_F(LanServerTest, TicketGoneAfterTheHandshakeCheckGets1008) {
  // The clock passes the expiry between the check before the handshake and the connection's own look
  // at the ticket. Readings before that check: the offer's, and two of the expiry watch when the server
  // starts listening.
  std::atomic<int> reads{0};
  clock = [&reads] { return reads++ < 4 ? 1000.0 : 5000.0; };
  start();
  fs::path p = folder.path() / "a.apk";
  std::ofstream(p) << "abc";
  Offer o = offer(p);
  bj::object r = client({{"ticket", o.ticket}});
  EXPECT_EQ(r.at("status"), 101);
  EXPECT_EQ(r.at("close"), (bj::array{1008, "Transfer authorization expired"}));
  EXPECT_EQ(r.at("frame_count"), 0);
  EXPECT_EQ(lan->ticket_count(), 0u);
}

TEST_F(LanServerTest, OversizedClientMessageEndsTheConnection) {
  start();
  fs::path p = folder.path() / "a.apk";
  sparse_file(p, 256 << 20);
  Offer o = offer(p);
  bj::object r = client({{"ticket", o.ticket}, {"send", std::string(1025, 'm')}});
  EXPECT_LT(r.at("received").as_int64(), 256 << 20);
  EXPECT_EQ(r.at("texts"), bj::array{});
  EXPECT_EQ(r.at("close").as_array().at(0), 1009);

  // A small message is no violation: the transfer completes.
  fs::path small_file = folder.path() / "b.apk";
  sparse_file(small_file, 1 << 20);
  Offer small = offer(small_file, "d2");
  bj::object ok = client({{"ticket", small.ticket}, {"send", std::string(1024, 'm')}});
  EXPECT_EQ(ok.at("close"), (bj::array{1000, "Complete"}));
}

TEST_F(LanServerTest, SilentClientsAreEnded) {
  start();
  fs::path p = folder.path() / "big.apk";
  {
    std::ofstream out(p, std::ios::binary);
    out.seekp(536870912 - 1);
    out << "z";
  }
  Offer o = offer(p);
  // No TLS handshake at all: dropped when the time to show a ticket is up.
  bj::object idle = client({{"idle_tcp", true}});
  EXPECT_TRUE(idle.at("eof").as_bool());
  EXPECT_LT(idle.at("seconds").as_double(), 10);

  // Upgraded, then reads nothing: writes stop at the socket buffers, pings go unanswered and the
  // keepalive ends the connection long before the file is through.
  bj::object r = client({{"ticket", o.ticket}, {"stall", 6}});
  EXPECT_TRUE(r.at("eof").as_bool());
  EXPECT_LT(r.at("received").as_int64(), 64 << 20);
  EXPECT_EQ(r.at("texts"), bj::array{});
}


// A TCP connection from the loopback address `source` to `port` at `target`; -1 when refused.
int connect_from(const char* source, int port, const char* target = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, target, &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server closed the connection within `limit` (it sends nothing first, so readable means
// ended).
bool closed_within(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST_F(LanServerTest, ListensOnlyWhileATicketIsLiveAndOnlyWhereItOffers) {
  start();
  fs::path p = folder.path() / "a.apk";
  std::ofstream(p) << "abc";
  auto listening = [&] { return lan->port() != 0; };

  // Revoked: the listener closes and its port refuses.
  offer(p, "d1");
  int port = lan->port();
  ASSERT_TRUE(listening());
  int fd = connect_from("127.0.0.1", port);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  // Only on the address given: another loopback address is refused.
  fd = connect_from("127.0.0.1", port, "127.0.0.2");
  EXPECT_EQ(fd, -1);
  if (fd >= 0) ::close(fd);
  lan->revoke("d1");
  EXPECT_TRUE(eventually([&] { return !listening(); }));
  EXPECT_EQ(connect_from("127.0.0.1", port), -1);

  // Used: the last ticket gone, the listener closes.
  Offer o = offer(p, "d2");
  EXPECT_EQ(client({{"ticket", o.ticket}}).at("close"), (bj::array{1000, "Complete"}));
  EXPECT_TRUE(eventually([&] { return !listening(); }));

  // Expired: closed at the expiry without anyone asking.
  clock = [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
  reconfigure([](LanSettings& s) { s.ticket_lifetime = 0.3; });
  start();
  offer(p, "d3");
  EXPECT_TRUE(listening());
  EXPECT_TRUE(eventually([&] { return !listening(); }));
}

TEST_F(LanServerTest, ConnectionsWithoutATicketAreCappedAtAccept) {
  reconfigure([](LanSettings& s) {
    s.ticket_check_timeout = 60s;
    s.tls_handshake_timeout = 60s;
  });
  start();
  fs::path p = folder.path() / "a.apk";
  std::ofstream(p) << "abc";
  Offer o = offer(p);
  int port = lan->port();
  std::vector<int> held;
  // Two per source address are held (waiting for their ticket); a third from the same source is closed.
  for (const char* source : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    for (int i = 0; i < 2; ++i) held.push_back(connect_from(source, port));
    int extra = connect_from(source, port);
    EXPECT_TRUE(closed_within(extra, 10s)) << source;
    ::close(extra);
  }
  // Eight in all: a fifth source takes the place of the oldest, and the next of the one after it.
  for (std::size_t oldest = 0; oldest < 2; ++oldest) {
    int newer = connect_from("127.0.0.5", port);
    EXPECT_TRUE(closed_within(held[oldest], 10s)) << oldest;
    EXPECT_FALSE(closed_within(newer, 200ms));
    held.push_back(newer);
  }
  for (std::size_t i = 2; i < held.size(); ++i) EXPECT_FALSE(closed_within(held[i], 0ms)) << i;
  // Once they go, the owner of the ticket gets through.
  for (int fd : held) ::close(fd);
  bj::object r;
  for (int attempt = 0; attempt < 50 && !r.contains("close"); ++attempt) {
    if (attempt) std::this_thread::sleep_for(50ms);
    r = client({{"ticket", o.ticket}});
  }
  EXPECT_EQ(r.at("close"), (bj::array{1000, "Complete"}));
}

// Neighbours on four addresses hold every place with idle connections: the phone's own connection
// still gets its file, each time, in place of the oldest of them.
TEST_F(LanServerTest, IdleNeighboursHoldingEveryPlaceDoNotKeepThePhoneOut) {
  reconfigure([](LanSettings& s) {
    s.ticket_check_timeout = 60s;
    s.tls_handshake_timeout = 60s;
  });
  start();
  fs::path p = folder.path() / "a.apk";
  std::ofstream(p) << "abc";
  std::vector<int> held;
  auto fill = [&](int port) {
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
      for (int i = 0; i < 2; ++i) held.push_back(connect_from(source, port));
  };
  for (int round = 0; round < 2; ++round) {
    Offer o = offer(p, "d" + std::to_string(round));
    fill(lan->port());
    EXPECT_EQ(client({{"ticket", o.ticket}}).at("close"), (bj::array{1000, "Complete"})) << round;
  }
  for (int fd : held) ::close(fd);
}

// A connection that never starts TLS is ended at the handshake's own bound, long before the bound
// for showing a ticket.
TEST_F(LanServerTest, TheTlsHandshakeHasAShorterBoundOfItsOwn) {
  reconfigure([](LanSettings& s) {
    s.ticket_check_timeout = 60s;
    s.tls_handshake_timeout = 300ms;
  });
  start();
  fs::path p = folder.path() / "a.apk";
  std::ofstream(p) << "abc";
  Offer o = offer(p);
  int idle = connect_from("127.0.0.2", lan->port());
  ASSERT_GE(idle, 0);
  EXPECT_TRUE(closed_within(idle, 20s));
  ::close(idle);
  // A client that does its handshake goes on to the check, as before.
  EXPECT_EQ(client({{"ticket", o.ticket}}).at("close"), (bj::array{1000, "Complete"}));
}

}  // namespace
}  // namespace velmora
