#include "relay/pairing_conversation.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/json_members.hpp"

namespace velmora {

namespace bj = boost::json;
using json::string_or_empty;

namespace {

// The device key a pairing record carries, or empty.
std::string record_device_key(const bj::object& record) {
  auto* device = record.if_contains("device");
  if (!device || !device->is_object()) return {};
  return string_or_empty(device->get_object(), "publicKey");
}

}  // namespace

double pairing_record_expiry(const bj::object& record) {
  auto* v = record.if_contains("expiresAt");
  if (!v) return 0;
  // The parser may hold a number in any of these three kinds, so each is accepted. Any other value
  // gives 0, which the callers treat as long expired.
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return 0;
}

std::string pairing_proof(std::string_view capability, std::string_view handshake_hash) {
  // URL-safe base64 without padding to the standard alphabet with it, then the strict decoder.
  if (capability.size() != 43 || capability.find_first_of("+/=") != std::string_view::npos) return {};
  std::string standard(capability);
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::replace(standard.begin(), standard.end(), '_', '/');
  // 43 characters plus one pad make 44, or 11 groups of four: 33 bytes less one for the pad gives
  // the 32-byte key.
  standard += '=';
  auto key = base64_decode(standard);
  if (!key || key->size() != 32) return {};
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  bool made = HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()),
                   reinterpret_cast<const unsigned char*>(handshake_hash.data()), handshake_hash.size(), mac,
                   &length) != nullptr;
  // Wiped before the result is tested, so the key bytes are also cleared when the throw below is
  // taken.
  OPENSSL_cleanse(key->data(), key->size());
  if (!made) throw Failure(FailureKind::crypto, "HMAC-SHA256 failed");
  return to_hex(std::span<const std::uint8_t>(mac, length));
}

bool pairing_held(const bj::value* record, double now) {
  // A record whose expiry equals now is already expired, the same boundary as in decide_pairing.
  if (!record || !record->is_object() || !(now < pairing_record_expiry(record->get_object()))) return false;
  std::string state = string_or_empty(record->get_object(), "state");
  return state == "offered" || state == "claimed" || state == "approved";
}

bj::object read_pairing_message(std::string_view text) {
  bj::value parsed;
  try {
    parsed = json::parse(text);
  } catch (const Failure&) {
    throw Refusal("Malformed pairing message");
  }
  if (!parsed.is_object()) throw Refusal("Malformed pairing message");
  return std::move(parsed.get_object());
}

PairingDecision decide_pairing(const bj::value* record_value, const bj::object& message, const PairingTurn& turn) {
  if (!record_value || !record_value->is_object() || pairing_record_expiry(record_value->get_object()) <= turn.now)
    throw Refusal("Pairing unavailable");
  const bj::object& record = record_value->get_object();
  std::string type = string_or_empty(message, "type");
  PairingDecision decision;
  decision.expires_at = pairing_record_expiry(record);
  // The confirmation is accepted at any time after the claim, before the one-request rule, and once
  // per connection: each one would otherwise cost a write of the whole identity record.
  if (type == "pairingReady" && !turn.had_ready && !turn.remote_key.empty() &&
      record_device_key(record) == turn.remote_key) {
    decision.action = PairingDecision::Action::confirm_ready;
    return decision;
  }
  if (type != "pairingRequest" || turn.had_request) throw Refusal("Pairing request required");
  if (turn.resume) {
    if (turn.remote_key.empty() || record_device_key(record) != turn.remote_key)
      throw Refusal("Pairing identity mismatch");
    std::string state = string_or_empty(record, "state");
    if (state == "approved") {
      decision.action = PairingDecision::Action::finish_approval;
      decision.device = record.at("device").get_object();
      return decision;
    }
    auto* credential = record.if_contains("recoveryCredential");
    if (state != "claimed" || !credential || !credential->is_string()) throw Refusal("Pairing unavailable");
    decision.action = PairingDecision::Action::resend_pending;
    decision.credential = std::string(credential->get_string());
    return decision;
  }
  decision.action = PairingDecision::Action::claim;
  decision.capability = string_or_empty(record, "capability");
  decision.name = message.contains("name") ? message.at("name") : bj::value(bj::string());
  // Before the claim: a proof that does not match is a wrong capability. Without one the phone is
  // taken on the relay's word, as before; the console tells the owner which it was.
  if (auto* proof = message.if_contains("proof")) {
    std::string expected = pairing_proof(decision.capability, turn.handshake_hash);
    if (!proof->is_string() || expected.empty() || turn.handshake_hash.empty() ||
        !constant_time_equal(proof->get_string(), expected))
      throw Refusal("Pairing unavailable");
    decision.verified = true;
  }
  return decision;
}

}  // namespace velmora
