#pragma once
// The registry of one-use pairing offers. An offer (shown as a QR code) is claimed by the phone that
// proved a static key in the handshake, then approved or rejected by the owner; an approved phone
// becomes a device record in the store. Every change is written through the store at once, so the
// records outlive the process; expiry is in wall-clock seconds for the same reason.
//
// Pairing record: the offer's members (protocolVersion, relayOrigin, hostId, hostPublicKey, pairingId,
// capability, expiresAt) plus `state` ("offered", "claimed", "approved", "rejected", "revoked"),
// `device` from the claim, and `recoveryCredential`, `phoneReady` and `verified` (the phone proved the
// offer's capability with its request), which the relay peer adds.
// `capability` is removed at claim and reject, `device` at reject.
#include <boost/json.hpp>
#include <mutex>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "identity/device_store.hpp"

namespace velmora {

class Pairings {
 public:
  static constexpr int PROTOCOL_VERSION = 2;
  static constexpr double LIFETIME = 120;  // seconds from offer to expiry
  static constexpr std::size_t LIMIT = 8;  // unexpired records of any state
  static constexpr std::size_t NAME_LIMIT = 80;  // code points of a device name

  // Reads the identity (host id and public key) and the stored pairing records. Store failures and
  // decoding refusals pass through.
  Pairings(DeviceStore& store, std::string relay_origin);

  // Drops every record expired at `now`, refuses "Too many pending pairings" when LIMIT remain, stores
  // a new "offered" record and returns a copy of the offer.
  boost::json::object begin_pairing(double now = wall_seconds());

  // Binds an offered, unexpired record to the phone's key when `capability` matches; returns the new
  // device record without its credential. Refusals: "Invalid device identity" (not 64 lowercase hex
  // digits, or all zeros), "Invalid device name" (not a string of 1 to 80 code points without
  // controls below U+0020), both before the record is looked at; "Pairing unavailable".
  // `name` is the phone's JSON value as it came; anything but a string is an invalid name.
  boost::json::object claim(std::string_view pairing_id, std::string_view capability, std::string_view public_key,
                            const boost::json::value& name, double now = wall_seconds());

  // Approves a claimed, unexpired record whose device has `device_key`; stores the device and the
  // records in one write and returns the device record with its credential. Refusal: "Pairing
  // confirmation unavailable".
  boost::json::object approve(std::string_view pairing_id, std::string_view device_key, double now = wall_seconds());

  // Rejects an offered or claimed record, expired or not. Refusal: "Pairing unavailable".
  void reject(std::string_view pairing_id);

  // Revokes the device in the store ("Device unavailable" when unknown) and marks its records revoked.
  void revoke(const std::string& device_id);

  // Writes `pending` as the stored pairing records.
  void persist();

  // The open (offered or claimed, unexpired) records in creation order: id, state, expiresAt, name,
  // fingerprint, phoneReady, verified.
  boost::json::array status(double now = wall_seconds());

  const std::string& host_id() const { return host_id_; }
  const std::string& public_key() const { return public_key_; }
  const std::string& relay_origin() const { return relay_origin_; }

  // For the relay peer, which reads records and adds `recoveryCredential`, `phoneReady` and `verified`:
  // hold lock() while touching pending() and follow each change with persist(). Insertion order is
  // creation order.
  std::recursive_mutex& lock() { return lock_; }
  boost::json::object& pending() { return pending_; }

  // Failures: store failures pass through unchanged. State changes are made in memory before the write,
  // so a failed write leaves the in-memory record changed and the stored one as it was.

 private:
  Pairings(DeviceStore& store, const boost::json::object& identity, std::string relay_origin);

  DeviceStore& store_;
  const std::string host_id_;
  const std::string public_key_;
  const std::string relay_origin_;
  std::recursive_mutex lock_;   // guards pending_, also across the store's writes
  boost::json::object pending_;  // pairing id -> pairing record
};

}  // namespace velmora
