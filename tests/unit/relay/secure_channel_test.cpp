#include "relay/secure_channel.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "support/expect_errors.hpp"
#include "relay/noise.hpp"

namespace velmora {
namespace {

using test_support::expect_refusal;

std::string raw(const noise::Key& k) { return std::string(reinterpret_cast<const char*>(k.data()), k.size()); }

// Each instance generates its own key pair, so a second one serves as the wrong key. SecureChannel
// takes the raw strings; the Noise core takes the typed pair.
struct Identity {
  noise::KeyPair pair = noise::KeyPair::generate();
  std::string priv() const { return raw(pair.private_key); }
  std::string pub() const { return raw(pair.public_key); }
};

// Catches this one exception type; a different one escapes op and fails the test as an uncaught
// exception.
void expect_auth_failure(const std::function<void()>& op) {
  try {
    op();
    ADD_FAILURE() << "no refusal";
  } catch (const NoiseAuthenticationFailed& e) {
    EXPECT_STREQ(e.what(), "Noise authentication failed");
    EXPECT_TRUE(e.cause());  // the underlying failure is kept
  }
}

TEST(SecureChannel, XXResponderLearnsThePhoneKeyWithoutAPin) {
  Identity host, phone;
  SecureChannel h(noise::Pattern::XX, false, host.priv(), std::nullopt);
  SecureChannel p(noise::Pattern::XX, true, phone.priv(), host.pub());
  std::string m1 = p.write_handshake();
  EXPECT_EQ(m1.size(), 32u);
  h.read_handshake(m1);
  std::string m2 = h.write_handshake();
  EXPECT_EQ(m2.size(), 96u);
  p.read_handshake(m2);
  EXPECT_EQ(p.remote_key(), host.pub());
  std::string m3 = p.write_handshake();
  EXPECT_EQ(m3.size(), 64u);
  EXPECT_FALSE(h.ready());
  EXPECT_FALSE(h.remote_key());
  h.read_handshake(m3);
  EXPECT_TRUE(h.ready() && p.ready());
  EXPECT_EQ(h.remote_key(), phone.pub());

  std::string c = h.encrypt("hello");
  EXPECT_EQ(c.size(), 5u + 16u);
  EXPECT_EQ(p.decrypt(c), "hello");
  EXPECT_EQ(h.decrypt(p.encrypt("back")), "back");

  std::string bad = h.encrypt("again");
  bad[2] ^= 0x40;
  expect_auth_failure([&] { p.decrypt(bad); });
  EXPECT_TRUE(p.failed());
  expect_refusal([&] { p.decrypt(h.encrypt("later")); }, "Handshake incomplete");
  expect_refusal([&] { p.encrypt("x"); }, "Handshake incomplete");
}

TEST(SecureChannel, HandshakeSecretsAreDroppedOnceComplete) {
  // Both patterns: the private keys and the chaining key go with the handshake state; the transport
  // keeps working, and a further handshake message is refused and latches the channel.
  for (noise::Pattern pattern : {noise::Pattern::XX, noise::Pattern::IK}) {
    SCOPED_TRACE(noise::protocol_name(pattern));
    Identity host, phone;
    auto pin = pattern == noise::Pattern::IK ? std::optional(phone.pub()) : std::nullopt;
    SecureChannel h(pattern, false, host.priv(), pin);
    SecureChannel p(pattern, true, phone.priv(), host.pub());
    EXPECT_TRUE(h.holds_handshake() && p.holds_handshake());
    h.read_handshake(p.write_handshake());
    p.read_handshake(h.write_handshake());
    if (pattern == noise::Pattern::XX) h.read_handshake(p.write_handshake());
    ASSERT_TRUE(h.ready() && p.ready());
    EXPECT_FALSE(h.holds_handshake());
    EXPECT_FALSE(p.holds_handshake());
    EXPECT_EQ(p.decrypt(h.encrypt("after")), "after");
    EXPECT_EQ(h.decrypt(p.encrypt("back")), "back");
    expect_auth_failure([&] { h.write_handshake(); });
    EXPECT_TRUE(h.failed());
  }
  // A failed handshake drops its secrets too.
  Identity host, phone, other;
  SecureChannel h(noise::Pattern::IK, false, host.priv(), other.pub());
  SecureChannel p(noise::Pattern::IK, true, phone.priv(), host.pub());
  expect_auth_failure([&] { h.read_handshake(p.write_handshake()); });
  EXPECT_FALSE(h.holds_handshake());
}

TEST(SecureChannel, XXFirstMessageWithExtraBytesIsAPayloadAndFails) {
  Identity host, phone;
  SecureChannel h(noise::Pattern::XX, false, host.priv(), std::nullopt);
  SecureChannel p(noise::Pattern::XX, true, phone.priv(), host.pub());
  expect_auth_failure([&] { h.read_handshake(p.write_handshake() + "x"); });
  expect_refusal([&] { h.write_handshake(); }, "Noise connection is closed");
}

TEST(SecureChannel, NonEmptyPayloadInALaterMessageFails) {
  // A peer that puts data in its handshake: built on the core directly.
  Identity host, phone;
  noise::HandshakeState::Setup s;
  s.pattern = noise::Pattern::IK;
  s.initiator = true;
  s.prologue = std::string(SecureChannel::PROLOGUE);
  s.local_static = phone.pair;
  s.remote_static = host.pair.public_key;
  noise::HandshakeState phone_hs(s);
  SecureChannel h(noise::Pattern::IK, false, host.priv(), phone.pub());
  expect_auth_failure([&] { h.read_handshake(phone_hs.write_message("data")); });
  EXPECT_FALSE(h.remote_key());
}

TEST(SecureChannel, IKResponderIsReadyAfterWritingItsReply) {
  Identity host, phone;
  SecureChannel h(noise::Pattern::IK, false, host.priv(), phone.pub());
  SecureChannel p(noise::Pattern::IK, true, phone.priv(), host.pub());
  std::string m1 = p.write_handshake();
  EXPECT_EQ(m1.size(), 96u);
  h.read_handshake(m1);
  EXPECT_EQ(h.remote_key(), phone.pub());
  EXPECT_FALSE(h.ready());
  std::string m2 = h.write_handshake();
  EXPECT_EQ(m2.size(), 48u);
  EXPECT_TRUE(h.ready());
  p.read_handshake(m2);
  EXPECT_TRUE(p.ready());
  EXPECT_EQ(h.decrypt(p.encrypt(std::string(60008, 'a'))), std::string(60008, 'a'));

  h.set_failed(true);
  EXPECT_FALSE(h.ready());
  h.set_failed(false);
  EXPECT_TRUE(h.failed());
  expect_refusal([&] { h.encrypt("x"); }, "Handshake incomplete");
}

TEST(SecureChannel, IKResponderRefusesAnotherPhoneKeyForGood) {
  Identity host, phone, other;
  SecureChannel h(noise::Pattern::IK, false, host.priv(), phone.pub());
  SecureChannel p(noise::Pattern::IK, true, other.priv(), host.pub());
  expect_auth_failure([&] { h.read_handshake(p.write_handshake()); });
  EXPECT_FALSE(h.remote_key());
  expect_refusal([&] { h.read_handshake(std::string(96, 'x')); }, "Noise connection is closed");
  expect_refusal([&] { h.encrypt("x"); }, "Handshake incomplete");
}

TEST(SecureChannel, InitiatorRefusesAResponderOtherThanThePinnedOne) {
  Identity host, phone, other;
  SecureChannel h(noise::Pattern::XX, false, host.priv(), std::nullopt);
  SecureChannel p(noise::Pattern::XX, true, phone.priv(), other.pub());
  h.read_handshake(p.write_handshake());
  expect_auth_failure([&] { p.read_handshake(h.write_handshake()); });
}

TEST(SecureChannel, EncryptBeforeTheHandshakeDoesNotLatch) {
  Identity host, phone;
  SecureChannel h(noise::Pattern::XX, false, host.priv(), std::nullopt);
  SecureChannel p(noise::Pattern::XX, true, phone.priv(), host.pub());
  expect_refusal([&] { h.encrypt("early"); }, "Handshake incomplete");
  expect_refusal([&] { h.decrypt(std::string(20, 'x')); }, "Handshake incomplete");
  EXPECT_FALSE(h.failed());
  h.read_handshake(p.write_handshake());
  p.read_handshake(h.write_handshake());
  h.read_handshake(p.write_handshake());
  EXPECT_TRUE(h.ready());
}

TEST(SecureChannel, StepOutOfTurnAndGarbageLatch) {
  Identity host;
  SecureChannel h(noise::Pattern::XX, false, host.priv(), std::nullopt);
  expect_auth_failure([&] { h.write_handshake(); });
  SecureChannel h2(noise::Pattern::XX, false, host.priv(), std::nullopt);
  expect_auth_failure([&] { h2.read_handshake("short"); });
  EXPECT_TRUE(h2.failed());
}

TEST(SecureChannel, TransportBoundAndLostMessage) {
  Identity host, phone;
  SecureChannel h(noise::Pattern::IK, false, host.priv(), phone.pub());
  SecureChannel p(noise::Pattern::IK, true, phone.priv(), host.pub());
  h.read_handshake(p.write_handshake());
  p.read_handshake(h.write_handshake());
  std::string c = p.encrypt(std::string(65535, 'm'));
  EXPECT_EQ(c.size(), 65551u);
  expect_auth_failure([&] { h.decrypt(c); });  // over the bound on receipt
  SecureChannel h2(noise::Pattern::IK, false, host.priv(), phone.pub());
  SecureChannel p2(noise::Pattern::IK, true, phone.priv(), host.pub());
  h2.read_handshake(p2.write_handshake());
  p2.read_handshake(h2.write_handshake());
  expect_auth_failure([&] { p2.encrypt(std::string(65536, 'm')); });
  SecureChannel p3(noise::Pattern::IK, true, phone.priv(), host.pub());
  SecureChannel h3(noise::Pattern::IK, false, host.priv(), phone.pub());
  h3.read_handshake(p3.write_handshake());
  p3.read_handshake(h3.write_handshake());
  p3.encrypt("lost");
  expect_auth_failure([&] { h3.decrypt(p3.encrypt("next")); });
}

TEST(SecureChannel, ConstructionRefusals) {
  Identity k;
  struct Case {
    noise::Pattern pattern;
    bool initiator;
    std::string priv;
    std::optional<std::string> expected;
    const char* message;
  };
  const Case cases[] = {
      {noise::Pattern::XX, false, k.priv().substr(1), std::nullopt, "Invalid Noise identity"},
      {noise::Pattern::IK, false, k.priv(), std::string(31, 'k'), "Invalid Noise identity"},
      {noise::Pattern::IK, false, k.priv(), std::nullopt, "Remote identity required"},
      {noise::Pattern::XX, true, k.priv(), std::nullopt, "Remote identity required"},
      {noise::Pattern::IK, true, k.priv(), std::nullopt, "Remote identity required"},
  };
  for (const auto& c : cases) {
    expect_refusal([&] { SecureChannel(c.pattern, c.initiator, c.priv, c.expected); }, c.message);
  }
  EXPECT_NO_THROW(SecureChannel(noise::Pattern::XX, false, k.priv(), std::nullopt));
}

TEST(SecureChannel, PrologueMismatchFailsTheFirstAuthenticatedStep) {
  Identity host, phone;
  noise::HandshakeState::Setup s;
  s.pattern = noise::Pattern::XX;
  s.initiator = true;
  s.prologue = "Velmora/v1";
  s.local_static = phone.pair;
  noise::HandshakeState other(s);
  SecureChannel h(noise::Pattern::XX, false, host.priv(), std::nullopt);
  h.read_handshake(other.write_message({}));
  EXPECT_THROW(other.read_message(h.write_handshake()), noise::Error);
}

}  // namespace
}  // namespace velmora
