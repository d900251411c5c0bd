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

const std::string KEY(64, 'a');
const std::string OTHER(64, 'b');

bj::value record(const char* state, double expires, bool with_device, const char* credential = "r") {
  bj::object r;
  r["state"] = state;
  r["expiresAt"] = expires;
  r["capability"] = "cap";
  if (with_device) r["device"] = bj::object{{"id", "dev"}, {"publicKey", KEY}, {"credential", "secret"}};
  if (credential) r["recoveryCredential"] = credential;
  return r;
}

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
    PairingTurn turn{c.key, c.resume, c.had_request, now};
    auto message = read_pairing_message(c.message);
    const bj::value* r = c.record ? &*c.record : nullptr;
    if (c.action) {
      auto d = decide_pairing(r, message, turn);
      EXPECT_EQ(d.action, *c.action) << c.name;
      EXPECT_EQ(d.expires_at, r->at("expiresAt").as_double()) << c.name;
      if (d.action == Action::claim) {
        EXPECT_EQ(d.capability, "cap") << c.name;
        EXPECT_EQ(d.name, "Pixel") << c.name;
      }
      if (d.action == Action::resend_pending) EXPECT_EQ(d.credential, "r") << c.name;
      if (d.action == Action::finish_approval) EXPECT_EQ(d.device.at("id"), "dev") << c.name;
    } else {
      try {
        decide_pairing(r, message, turn);
        ADD_FAILURE() << c.name << ": not refused";
      } catch (const Refusal& e) {
        EXPECT_STREQ(e.what(), c.refusal) << c.name;
      }
    }
  }
}

TEST(PairingConversation, MessagesThatAreNotObjectsAreMalformed) {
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
