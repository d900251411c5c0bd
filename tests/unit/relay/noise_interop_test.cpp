// Our responder against a phone built on an independent Noise implementation (python3-dissononce),
// over pipes to a child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "common/encoding.hpp"
#include "relay/noise.hpp"
#include "relay/pairing_conversation.hpp"
#include "relay/secure_channel.hpp"
#include "relay/secure_messages.hpp"

// Handed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace velmora {
namespace {

namespace bj = boost::json;

// The three parent_path calls drop the file name, relay and unit, which leaves tests; the script
// is then tests/interop/dissononce_phone.py.
const std::string kPhoneScript =
    (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "interop" / "dissononce_phone.py").string();

// SecureChannel takes keys as raw bytes, while the script gets them as hex on its command line;
// raw and hex convert between the two.
std::string raw(const noise::Key& k) { return std::string(reinterpret_cast<const char*>(k.data()), k.size()); }
std::string hex(std::string_view s) { return to_hex(as_bytes(s)); }

// A child process whose standard input and output are ours to write and read.
class Phone {
 public:
  // args is taken by value because argv needs writable char pointers. They point into these
  // strings, which live until the constructor returns, well after the spawn call.
  explicit Phone(std::vector<std::string> args) {
    signal(SIGPIPE, SIG_IGN);  // a phone that exits early is an error here, not a crash
    int to_child[2], from_child[2];
    // With O_CLOEXEC the child keeps only the copies made on descriptors 0 and 1. Otherwise it
    // would also hold the write end of its own input and never see end of file after
    // close_input().
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn does not search PATH, so argv[0] must be a full path. It returns its error code
    // instead of setting errno.
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent gives up the child's ends. If it kept from_child[1] open, a read would block
    // forever after the child exits instead of reporting end of file.
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    if (rc != 0) throw std::runtime_error("spawn failed");
  }
  ~Phone() {
    // Input is closed before the wait, so a child still reading gets end of file and can finish.
    // After an explicit wait_exit(), pid_ is -1 and no second wait happens.
    close_input();
    if (out_ >= 0) close(out_);
    if (pid_ > 0) wait_exit();
  }
  void send(std::string_view data) {
    // Every message is preceded by its length as four bytes, highest first: 300 bytes gives 0, 0,
    // 1, 44.
    unsigned char head[4] = {static_cast<unsigned char>(data.size() >> 24), static_cast<unsigned char>(data.size() >> 16),
                             static_cast<unsigned char>(data.size() >> 8), static_cast<unsigned char>(data.size())};
    write_all(std::string_view(reinterpret_cast<char*>(head), 4));
    write_all(data);
  }
  // Gives nothing if the stream ends in either the length or the body, so a cut-off message looks
  // the same as a closed pipe.
  std::optional<std::string> receive() {
    std::string head(4, '\0');
    if (!read_all(head)) return std::nullopt;
    // The cast through unsigned char stops bytes from 128 up from being sign-extended and spoiling
    // the length.
    auto b = [&](int i) { return static_cast<std::size_t>(static_cast<unsigned char>(head[i])); };
    std::string data(b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3), '\0');
    if (!read_all(data)) return std::nullopt;
    return data;
  }
  void close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  int wait_exit() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // A child killed by a signal yields 128 plus the signal number, so it can never be taken for a
    // clean exit.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  void write_all(std::string_view d) {
    while (!d.empty()) {
      // A pipe may accept only part of the data, so the view is advanced by what was written until
      // it is empty.
      ssize_t n = write(in_, d.data(), d.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("phone stopped reading");
      d.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  bool read_all(std::string& buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
      // A single read can return fewer bytes than asked. Zero means end of file, and the message
      // is then incomplete.
      ssize_t n = read(out_, buf.data() + got, buf.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

struct Keys {
  noise::KeyPair host = noise::KeyPair::generate();
  noise::KeyPair phone = noise::KeyPair::generate();
};

// Runs the host side: handshake, then for each incoming message, the same message sent back.
void serve(SecureChannel& host, Phone& phone, std::size_t messages, std::vector<std::size_t>& sizes) {
  while (!host.ready()) {
    auto m = phone.receive();
    ASSERT_TRUE(m) << "phone ended during the handshake";
    host.read_handshake(*m);
    // The host answers only while the handshake is open. In XX the third message completes it on
    // the read, so nothing more may be written; in IK the host's reply itself completes it.
    if (!host.ready()) phone.send(host.write_handshake());
  }
  Messages rx;
  std::string plain, cipher, frame;
  for (std::size_t i = 0; i < messages; ++i) {
    std::optional<std::string> message;
    // A message can span several encrypted frames; rx keeps the parts and returns a value only
    // when the last one is in.
    while (!message) {
      auto c = phone.receive();
      ASSERT_TRUE(c) << "phone ended during a message";
      host.decrypt(*c, plain);
      message = rx.read(plain);
    }
    sizes.push_back(message->size());
    auto frames = Messages::frames(*message);
    while (frames.next(frame)) {
      host.encrypt(frame, cipher);
      phone.send(cipher);
    }
  }
}

TEST(NoiseInterop, IndependentPhoneCompletesXXAndExchangesMessagesBothWays) {
  Keys k;
  Phone phone({"/usr/bin/python3", kPhoneScript, "XX", hex(raw(k.host.public_key)), hex(raw(k.phone.private_key)), "1",
               "60000", "60001", "33554432"});
  SecureChannel host(noise::Pattern::XX, false, raw(k.host.private_key), std::nullopt);
  std::vector<std::size_t> sizes;
  serve(host, phone, 4, sizes);
  EXPECT_EQ(host.remote_key(), raw(k.phone.public_key));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 60000, 60001, 33554432}));
  phone.close_input();
  EXPECT_EQ(phone.wait_exit(), 0);
}

TEST(NoiseInterop, IndependentPhoneCompletesIKWithItsPinnedKey) {
  Keys k;
  Phone phone({"/usr/bin/python3", kPhoneScript, "IK", hex(raw(k.host.public_key)), hex(raw(k.phone.private_key)), "5",
               "120001"});
  SecureChannel host(noise::Pattern::IK, false, raw(k.host.private_key), raw(k.phone.public_key));
  std::vector<std::size_t> sizes;
  serve(host, phone, 2, sizes);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{5, 120001}));
  phone.close_input();
  EXPECT_EQ(phone.wait_exit(), 0);
}

TEST(NoiseInterop, IndependentPhoneProvesTheCapabilityOverTheSameHandshakeHash) {
  Keys k;
  const std::string capability = "Zm9vYmFyLWNhcGFiaWxpdHktMzItYnl0ZXMtbG9uZyE";  // 32 bytes of text
  Phone phone({"/usr/bin/python3", kPhoneScript, "XX", hex(raw(k.host.public_key)), hex(raw(k.phone.private_key)),
               "--pair", capability});
  SecureChannel host(noise::Pattern::XX, false, raw(k.host.private_key), std::nullopt);
  while (!host.ready()) {
    auto m = phone.receive();
    ASSERT_TRUE(m) << "phone ended during the handshake";
    host.read_handshake(*m);
    if (!host.ready()) phone.send(host.write_handshake());
  }
  EXPECT_EQ(host.handshake_hash().size(), 32u);
  Messages rx;
  std::optional<std::string> request;
  std::string plain;
  while (!request) {
    auto c = phone.receive();
    ASSERT_TRUE(c) << "phone ended before its pairing request";
    host.decrypt(*c, plain);
    request = rx.read(plain);
  }
  auto message = read_pairing_message(*request);
  bj::object record;
  record["state"] = "offered";
  record["expiresAt"] = 200.0;
  record["capability"] = capability;
  bj::value held(record);
  PairingTurn turn{hex(*host.remote_key()), false, false, 100, host.handshake_hash()};
  auto decision = decide_pairing(&held, message, turn);
  EXPECT_EQ(decision.action, PairingDecision::Action::claim);
  EXPECT_TRUE(decision.verified);
  phone.close_input();
  EXPECT_EQ(phone.wait_exit(), 0);
}

TEST(NoiseInterop, IKResponderRefusesAPhoneWithAnotherStaticKey) {
  Keys k;
  noise::KeyPair other = noise::KeyPair::generate();
  Phone phone({"/usr/bin/python3", kPhoneScript, "IK", hex(raw(k.host.public_key)), hex(raw(other.private_key)), "5"});
  SecureChannel host(noise::Pattern::IK, false, raw(k.host.private_key), raw(k.phone.public_key));
  auto m1 = phone.receive();
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->size(), 96u);
  try {
    host.read_handshake(*m1);
    ADD_FAILURE() << "accepted another phone key";
  } catch (const Refusal& r) {
    EXPECT_STREQ(r.what(), "Noise authentication failed");
  }
  EXPECT_FALSE(host.remote_key());
  phone.close_input();
  EXPECT_NE(phone.wait_exit(), 0);
}

}  // namespace
}  // namespace velmora
