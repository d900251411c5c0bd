// The pairing rules on their own: a record, a message, the connection's turn -> a decision or a refusal.
#include "relay/pairing_conversation.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>

#include "common/errors.hpp"

namespace velmora {
namespace {

namespace bj = boost::json;
using Action = PairingDecision::Action;

// Sixty-four hex digits are the length of a 32-byte public key. record() stores KEY as the
// device's key, so a turn with KEY comes from the phone that claimed the pairing and a turn with
// OTHER comes from a different one.
const std::string KEY(64, 'a');
const std::string OTHER(64, 'b');

// With with_device false or credential null the member is left out altogether rather than set to
// null, so the rules meet a record as it looks before a claim. The expiry must stay a double
// because the table reads it back with as_double().
bj::value record(const char* state, double expires, bool with_device, const char* credential = "r") {
  bj::object r;
  r["state"] = state;
  r["expiresAt"] = expires;
  r["capability"] = "cap";
  if (with_device) r["device"] = bj::object{{"id", "dev"}, {"publicKey", KEY}, {"credential", "secret"}};
  if (credential) r["recoveryCredential"] = credential;
  return r;
}

// Every row is one independent decision, since decide_pairing gets its whole state as arguments. A
// row either names the action expected or leaves it empty and names the refusal text.
TEST(PairingConversation, Table) {
  struct Case {
    const char* name;
    std::optional<bj::value> record;
    const char* message;
    std::string key;
    bool resume;
    bool had_request;
    std::optional<Action> action;  // none: refused with `refusal`
    const char* refusal;
  };
  // An expiry of 200 is still ahead of this moment and 99 is past. The row with 100 pins the
  // boundary: a record that expires exactly now is already unavailable.
  const double now = 100;
  const Case cases[] = {
      {"first request", record("offered", 200, false, nullptr), R"({"type":"pairingRequest","name":"Pixel"})", KEY,
       false, false, Action::claim, ""},
      {"second request on the connection", record("claimed", 200, true), R"({"type":"pairingRequest"})", KEY, false,
       true, std::nullopt, "Pairing request required"},
      {"ready after the claim", record("claimed", 200, true), R"({"type": "pairingReady"})", KEY, false, true,
       Action::confirm_ready, ""},
      {"ready from another key", record("claimed", 200, true), R"({"type":"pairingReady"})", OTHER, false, false,
       std::nullopt, "Pairing request required"},
      {"ready before any claim", record("offered", 200, false), R"({"type":"pairingReady"})", KEY, false, false,
       std::nullopt, "Pairing request required"},
      {"no record", std::nullopt, R"({"type":"pairingRequest"})", KEY, false, false, std::nullopt,
       "Pairing unavailable"},
      {"expired", record("offered", 100, false), R"({"type":"pairingRequest"})", KEY, false, false, std::nullopt,
       "Pairing unavailable"},
      {"resume claimed", record("claimed", 200, true), R"({"type":"pairingRequest"})", KEY, true, false,
       Action::resend_pending, ""},
      {"resume approved", record("approved", 200, true), R"({"type":"pairingRequest"})", KEY, true, false,
       Action::finish_approval, ""},
      {"resume with another key", record("claimed", 200, true), R"({"type":"pairingRequest"})", OTHER, true, false,
       std::nullopt, "Pairing identity mismatch"},
      {"resume never claimed", record("offered", 200, false), R"({"type":"pairingRequest"})", KEY, true, false,
       std::nullopt, "Pairing identity mismatch"},
      // A rejected record has lost its device; a revoked one keeps it: neither authorizes anything.
      {"resume rejected", record("rejected", 200, false), R"({"type":"pairingRequest"})", KEY, true, false,
       std::nullopt, "Pairing identity mismatch"},
      {"resume revoked", record("revoked", 200, true), R"({"type":"pairingRequest"})", KEY, true, false, std::nullopt,
       "Pairing unavailable"},
      {"resume approved after expiry", record("approved", 99, true), R"({"type":"pairingRequest"})", KEY, true, false,
       std::nullopt, "Pairing unavailable"},
      {"resume claimed without credential", record("claimed", 200, true, nullptr), R"({"type":"pairingRequest"})", KEY,
       true, false, std::nullopt, "Pairing unavailable"},
  };
  for (const auto& c : cases) {
    // The turn's handshake hash is left at its default here, which suffices because no message of
    // this table carries a proof.
    PairingTurn turn{c.key, c.resume, c.had_request, now};
    auto message = read_pairing_message(c.message);
    // A null pointer stands for a pairing that has no record. Rows that expect an action must have
    // one, because the expiry check below reads through the pointer.
    const bj::value* r = c.record ? &*c.record : nullptr;
    if (c.action) {
      auto d = decide_pairing(r, message, turn);
      EXPECT_EQ(d.action, *c.action) << c.name;
      EXPECT_EQ(d.expires_at, r->at("expiresAt").as_double()) << c.name;
      if (d.action == Action::claim) {
        EXPECT_EQ(d.capability, "cap") << c.name;
        EXPECT_EQ(d.name, "Pixel") << c.name;
      }
      // The record holds two credentials. Resending must hand out the recovery one, "r", and not
      // the device's "secret", which belongs to the approval.
      if (d.action == Action::resend_pending) EXPECT_EQ(d.credential, "r") << c.name;
      if (d.action == Action::finish_approval) EXPECT_EQ(d.device.at("id"), "dev") << c.name;
    } else {
      try {
        decide_pairing(r, message, turn);
        // Reached only when the call returned normally. An exception of another type passes the
        // handler and fails the test as well.
        ADD_FAILURE() << c.name << ": not refused";
      } catch (const Refusal& e) {
        EXPECT_STREQ(e.what(), c.refusal) << c.name;
      }
    }
  }
}

TEST(PairingConversation, ReadyIsAcceptedOncePerConnection) {
  auto claimed = record("claimed", 200, true);
  auto message = read_pairing_message(R"({"type":"pairingReady"})");
  PairingTurn turn{KEY, false, true, 100};
  EXPECT_EQ(decide_pairing(&claimed, message, turn).action, Action::confirm_ready);
  turn.had_ready = true;
  try {
    decide_pairing(&claimed, message, turn);
    ADD_FAILURE() << "a second confirmation on the connection was accepted";
  } catch (const Refusal& e) {
    EXPECT_STREQ(e.what(), "Pairing request required");
  }
}

// The example of docs/pairing-proof.md: the capability of the bytes 0x00 to 0x1f, a handshake hash of the
// bytes 0x20 to 0x3f.
const std::string CAPABILITY = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
std::string example_hash() {
  std::string h;
  for (int i = 0x20; i < 0x40; ++i) h.push_back(static_cast<char>(i));
  return h;
}
// A 32-byte digest as 64 lowercase hex digits. It is compared as text, so the case of the letters
// counts.
const std::string PROOF = "62215de7bddcea7e2c4047ff6bb94f8d18262fc8b3f3648134bb7d44158ff84d";

TEST(PairingProof, IsTheHmacKeyedWithTheCapabilitysBytesOverTheHandshakeHash) {
  EXPECT_EQ(pairing_proof(CAPABILITY, example_hash()), PROOF);
  // Not keyed with the capability's text, and not good for another handshake.
  EXPECT_NE(pairing_proof(CAPABILITY, std::string(32, 'h')), PROOF);
  // Only a capability as offers carry it keys a proof.
  for (std::string bad : {std::string(), std::string("cap"), CAPABILITY + "=", CAPABILITY.substr(1),
                          "+" + CAPABILITY.substr(1), CAPABILITY.substr(0, 42) + "!"}) {
    // An unusable capability yields an empty string rather than an exception. The inputs are
    // nothing at all, a short text, 44 characters with padding, 42 characters, and 43 characters
    // with a sign outside the unpadded URL alphabet at either end.
    EXPECT_EQ(pairing_proof(bad, example_hash()), "") << bad;
  }
}

TEST(PairingProof, IsCheckedBeforeTheClaimAndOnlyThere) {
  auto offered = [] {
    // record() writes the capability "cap", which keys no proof, so it is replaced by the
    // example's before the offer is used.
    bj::object r = record("offered", 200, false, nullptr).as_object();
    r["capability"] = CAPABILITY;
    return bj::value(r);
  };
  std::string upper = PROOF;
  // The cast matters: toupper is undefined for a negative char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    bj::value held;
    std::string proof;  // the member as JSON text; empty: absent
    bool resume;
    std::optional<bool> verified;  // none: refused with "Pairing unavailable"
  };
  // There are three outcomes: false is a claim accepted without verification, true a verified one,
  // and an empty value a refusal. A missing proof is tolerated, but one that is present and does
  // not match is refused, even when it is null or a number.
  const Case cases[] = {
      {"no proof", offered(), "", false, false},
      {"the proof", offered(), "\"" + PROOF + "\"", false, true},
      {"a proof keyed with the capability's text", offered(),
       "\"b6e1c5fbd33022d4e689305ae1e49c9808046c40c8172328aa6b81b3d17fe41c\"", false, std::nullopt},
      {"uppercase digits", offered(), "\"" + upper + "\"", false, std::nullopt},
      {"one digit short", offered(), "\"" + PROOF.substr(1) + "\"", false, std::nullopt},
      {"empty", offered(), "\"\"", false, std::nullopt},
      {"null", offered(), "null", false, std::nullopt},
      {"a number", offered(), "7", false, std::nullopt},
      {"a record without its capability", record("offered", 200, false, nullptr), "\"" + PROOF + "\"", false,
       std::nullopt},
      // On resume the capability is gone with the claim; the static key is what binds.
      {"resume ignores it", record("claimed", 200, true), "\"00\"", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The message is put together as text so that the proof can be any JSON value. The number
    // case, for instance, becomes {"type":"pairingRequest","name":"Pixel","proof":7}.
    std::string text = R"({"type":"pairingRequest","name":"Pixel")";
    if (!c.proof.empty()) text += R"(,"proof":)" + c.proof;
    text += "}";
    PairingTurn turn{KEY, c.resume, false, 100, example_hash()};
    auto message = read_pairing_message(text);
    // This asks whether an outcome is set, not whether it is true: the rows with false also belong
    // in the accepting branch.
    if (c.verified) {
      auto d = decide_pairing(&c.held, message, turn);
      EXPECT_EQ(d.action, c.resume ? Action::resend_pending : Action::claim);
      EXPECT_EQ(d.verified, *c.verified);
    } else {
      try {
        decide_pairing(&c.held, message, turn);
        ADD_FAILURE() << "not refused";
      } catch (const Refusal& e) {
        EXPECT_STREQ(e.what(), "Pairing unavailable");
      }
    }
  }
}

TEST(PairingConversation, MessagesThatAreNotObjectsAreMalformed) {
  // The empty text and the lone brace do not parse, while the array, the string and the number are
  // valid JSON of the wrong kind. Both groups must end in the same refusal.
  for (const char* text : {"", "[]", "\"pairingRequest\"", "{", "7"}) {
    try {
      read_pairing_message(text);
      ADD_FAILURE() << text;
    } catch (const Refusal& e) {
      EXPECT_STREQ(e.what(), "Malformed pairing message");
    }
  }
}

}  // namespace
}  // namespace velmora
