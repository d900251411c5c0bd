// Known-answer tests of the Noise core against the published vectors, both roles.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstring>
#include <filesystem>
#include <optional>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "relay/noise.hpp"

namespace velmora::noise {
namespace {

#ifndef VELMORA_NOISE_VECTORS
// The default is the JSON file beside this source; a build can define the macro to point
// elsewhere.
#define VELMORA_NOISE_VECTORS (std::filesystem::path(__FILE__).parent_path() / "noise-vectors.json").string()
#endif

std::string unhex(const boost::json::value& v) {
  auto s = from_hex(std::string_view(v.as_string()));
  if (!s) throw std::runtime_error("bad hex in vectors");
  return *s;
}

// Copies as many bytes as a Key holds, so raw must be at least that long; nothing here checks it.
Key key_of(std::string_view raw) {
  Key k{};
  std::memcpy(k.data(), raw.data(), k.size());
  return k;
}

struct Party {
  std::optional<HandshakeState> hs;
};

// Builds one side's setup from a vector, whose fields start with init_ or resp_. The ephemeral key
// is fixed as well, since a random one would make the expected ciphertexts impossible to
// reproduce.
HandshakeState::Setup setup_from(const boost::json::object& v, bool initiator) {
  const char* side = initiator ? "init_" : "resp_";
  HandshakeState::Setup s;
  // Skips the six characters of "Noise_" and takes two, so "Noise_XX_25519_ChaChaPoly_SHA256"
  // gives XX.
  s.pattern = *pattern_from_name(std::string(v.at("protocol_name").as_string()).substr(6, 2));
  s.initiator = initiator;
  s.prologue = unhex(v.at(std::string(side) + "prologue"));
  s.local_static = KeyPair::from_private(unhex(v.at(std::string(side) + "static")));
  s.local_ephemeral = KeyPair::from_private(unhex(v.at(std::string(side) + "ephemeral")));
  // Only patterns that know the peer's key in advance have this field, so its absence is normal.
  if (auto* rs = v.if_contains(std::string(side) + "remote_static")) s.remote_static = key_of(unhex(*rs));
  return s;
}

TEST(NoiseVectors, BothRolesReproduceEveryMessageAndTheHandshakeHash) {
  auto doc = boost::json::parse(read_file(VELMORA_NOISE_VECTORS).value());
  const auto& vectors = doc.at("vectors").as_array();
  ASSERT_EQ(vectors.size(), 2u);
  std::set<std::string> seen;
  for (const auto& item : vectors) {
    const auto& v = item.as_object();
    std::string name(v.at("protocol_name").as_string());
    seen.insert(name);
    SCOPED_TRACE(name);
    HandshakeState init(setup_from(v, true));
    HandshakeState resp(setup_from(v, false));
    const auto& messages = v.at("messages").as_array();
    for (std::size_t i = 0; i < messages.size(); ++i) {
      SCOPED_TRACE(i);
      std::string payload = unhex(messages[i].at("payload"));
      std::string expected = unhex(messages[i].at("ciphertext"));
      // The sides take turns, so the initiator sends messages 0, 2, 4 and the responder 1, 3, 5,
      // both during the handshake and after it.
      bool from_init = i % 2 == 0;
      HandshakeState& sender = from_init ? init : resp;
      HandshakeState& receiver = from_init ? resp : init;
      if (!sender.complete()) {
        ASSERT_FALSE(receiver.complete());
        EXPECT_EQ(sender.write_message(payload), expected);
        // The receiver is fed the published ciphertext and not the sender's output, so each role
        // is checked on its own.
        EXPECT_EQ(receiver.read_message(expected), payload);
        // Both sides finish on the same message: index 2 for XX and index 1 for IK. From then on
        // the hash is final and each side knows the other's static key.
        if (sender.complete()) {
          ASSERT_TRUE(receiver.complete());
          EXPECT_EQ(to_hex(as_bytes(sender.handshake_hash())), std::string(v.at("handshake_hash").as_string()));
          EXPECT_EQ(receiver.handshake_hash(), sender.handshake_hash());
          EXPECT_EQ(init.remote_static(), KeyPair::from_private(unhex(v.at("resp_static"))).public_key);
          EXPECT_EQ(resp.remote_static(), KeyPair::from_private(unhex(v.at("init_static"))).public_key);
        }
      } else {
        // Later messages use the transport ciphers with no associated data. Their nonces count up,
        // so the vector's messages must be processed in order.
        EXPECT_EQ(sender.send_cipher().encrypt_with_ad({}, payload), expected);
        EXPECT_EQ(receiver.receive_cipher().decrypt_with_ad({}, expected), payload);
      }
    }
    EXPECT_TRUE(init.complete() && resp.complete());
  }
  // Together with the count of two above, this shows that each pattern appeared exactly once.
  EXPECT_EQ(seen, (std::set<std::string>{"Noise_XX_25519_ChaChaPoly_SHA256", "Noise_IK_25519_ChaChaPoly_SHA256"}));
}

TEST(NoiseHandshake, LongPayloadsOutOfTurnStepsAndTheMessageBound) {
  HandshakeState::Setup a;
  a.pattern = Pattern::XX;
  a.initiator = true;
  a.prologue = "p";
  a.local_static = KeyPair::generate();
  // Copying a keeps the pattern and prologue equal, which both sides need to derive the same keys;
  // only the role and static key differ.
  HandshakeState::Setup b = a;
  b.initiator = false;
  b.local_static = KeyPair::generate();
  HandshakeState init(a), resp(b);
  EXPECT_THROW(resp.write_message({}), Error);  // out of turn; the failure is final
  // 32 bytes is a valid length for a first XX message, so it is the earlier failure that makes
  // this throw.
  EXPECT_THROW(resp.read_message(std::string(32, 'x')), Error);

  HandshakeState init2(a), resp2(b);
  // The first XX message is a 32-byte ephemeral key followed by the payload in the clear.
  // MAX_MESSAGE - 31 bytes would make it one byte too long, while MAX_MESSAGE - 32 below fits
  // exactly.
  EXPECT_THROW(init2.write_message(std::string(MAX_MESSAGE - 31, 'x')), Error);
  HandshakeState init3(a);
  std::string big(MAX_MESSAGE - 32, 'y');
  std::string m1 = init3.write_message(big);
  EXPECT_EQ(m1.size(), MAX_MESSAGE);
  EXPECT_EQ(resp2.read_message(m1), big);
  std::string m2 = resp2.write_message(std::string(1000, 'z'));
  EXPECT_EQ(init3.read_message(m2), std::string(1000, 'z'));
  // It is resp2's turn to read here, so the call order is not what makes it throw.
  EXPECT_THROW(resp2.read_message(std::string(MAX_MESSAGE + 1, 'x')), Error);
}

TEST(NoiseHandshake, ShortTamperedAndLowOrderMessagesFail) {
  HandshakeState::Setup a;
  a.pattern = Pattern::IK;
  a.initiator = true;
  a.local_static = KeyPair::generate();
  HandshakeState::Setup b;
  b.pattern = Pattern::IK;
  b.local_static = KeyPair::generate();
  a.remote_static = b.local_static.public_key;
  std::string m1 = HandshakeState(a).write_message({});
  ASSERT_EQ(m1.size(), 96u);
  // In order: one byte short, too short for the ephemeral key, empty, one bit flipped at byte 50
  // inside the encrypted static key (bytes 32 to 79), and zeros in place of the ephemeral key.
  for (std::string bad : {m1.substr(0, 95), m1.substr(0, 31), std::string(), [&] {
         std::string t = m1;
         t[50] ^= 1;
         return t;
       }(), std::string(32, '\0') + m1.substr(32)}) {
    // Each bad message needs its own responder, because a failed handshake cannot be used again.
    HandshakeState resp(b);
    EXPECT_THROW(resp.read_message(bad), Error) << bad.size();
  }
  HandshakeState resp(b);
  // The unaltered message is accepted, so the failures above come from the changes and not from
  // the setup.
  EXPECT_EQ(resp.read_message(m1), "");
}

TEST(NoiseCipher, NonceCountsAndAlteredCiphertextFails) {
  CipherState tx, rx;
  Key k{};
  k[0] = 7;
  tx.initialize_key(k);
  rx.initialize_key(k);
  std::string c0 = tx.encrypt_with_ad({}, "one");
  std::string c1 = tx.encrypt_with_ad({}, "two");
  EXPECT_EQ(c0.size(), 3 + TAG_LEN);
  EXPECT_EQ(tx.nonce(), 2u);
  // c1 was sealed with nonce 1 while rx still stands at 0. The failed attempt must not advance the
  // nonce, or c0 could no longer be opened afterwards.
  EXPECT_THROW(rx.decrypt_with_ad({}, c1), Error);  // out of order
  EXPECT_EQ(rx.nonce(), 0u);
  EXPECT_EQ(rx.decrypt_with_ad({}, c0), "one");
  // Five bytes cannot even hold the authentication tag.
  EXPECT_THROW(rx.decrypt_with_ad({}, "short"), Error);
  // Noise reserves the highest 64-bit nonce, so encryption must stop there instead of wrapping to
  // 0 and reusing nonces under the same key.
  tx.set_nonce(UINT64_MAX);
  EXPECT_THROW(tx.encrypt_with_ad({}, "x"), Error);
}

}  // namespace
}  // namespace velmora::noise
