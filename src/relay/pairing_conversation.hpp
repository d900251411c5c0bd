#pragma once
// The rules of the pairing conversation, decided without I/O: given the registry's record for the
// connection's pairing id and one message from the phone, what the peer must do. The peer applies
// the decision (registry changes, sends, jobs).
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace velmora {

struct PairingTurn {
  std::string remote_key;  // the channel's remote static key, lowercase hex; empty when unknown
  bool resume = false;     // `resume` of the relay's "open"
  bool had_request = false;  // this connection already made its one pairing request
  double now = 0;          // wall-clock seconds
  std::string handshake_hash;  // of this connection's XX handshake (raw bytes): what a proof covers
  bool had_ready = false;  // this connection already confirmed once: a repeat is out of place
};

struct PairingDecision {
  enum class Action {
    confirm_ready,    // set the record's phoneReady; persist only when it was not set yet
    finish_approval,  // resumed, approved: authorize and hand the phone its credential (`device`)
    resend_pending,   // resumed, claimed: "pairingPending" again with `credential`, then the expiry
    claim,            // first contact: claim with `capability`, `name`, then recovery and the expiry
  };
  Action action = Action::confirm_ready;
  boost::json::object device;
  std::string credential;
  std::string capability;
  boost::json::value name;
  bool verified = false;  // claim: the request proved the record's capability
  double expires_at = 0;
};

// Parses one conversation message: a JSON object, or the refusal "Malformed pairing message".
boost::json::object read_pairing_message(std::string_view text);

// The `proof` a phone that scanned the offer sends with its first pairing request: HMAC-SHA256 keyed
// with the 32 bytes that the capability (URL-safe base64 without padding, as the QR code carries it)
// decodes to, over the handshake hash, as 64 lowercase hex digits. Empty when the capability is not
// such a text, which no proof matches.
std::string pairing_proof(std::string_view capability, std::string_view handshake_hash);

// The decision for one message; `record` is the registry's record (nullptr when none). Refusals:
// "Pairing unavailable" (also for a first request whose `proof` is present but not the expected text),
// "Pairing request required", "Pairing identity mismatch". A resumed request's `proof` is not looked
// at: the record's capability went with the claim, and the static key the claim bound must match.
PairingDecision decide_pairing(const boost::json::value* record, const boost::json::object& message,
                               const PairingTurn& turn);

// Whether a pairing connection may open for this record (nullptr when none): an unexpired record
// that a pairing request or a confirmation can still act on (offered, claimed or approved).
bool pairing_held(const boost::json::value* record, double now);

// The expiry of a record (0 when it has none).
double pairing_record_expiry(const boost::json::object& record);

}  // namespace velmora
