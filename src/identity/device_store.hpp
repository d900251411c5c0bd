#pragma once
// The host's identity record in one secret item: host id, X25519 static key pair, relay credential,
// approved devices, revoked device ids and the pairing records.
//
// The store is the only writer of the item and caches nothing: every operation reads the item, and
// every change is a read-modify-write of the whole record under one lock, confirmed by
// reading the item back and comparing the records as JSON values.
//
// Item data: the record as compact JSON in pure ASCII (\u escapes, surrogate pairs beyond U+FFFF,
// doubles in their shortest round-trip form), then standard base64 with padding.
#include <boost/json.hpp>
#include <mutex>
#include <string>
#include <string_view>

#include "build_settings.hpp"
#include "platform/secret_items.hpp"

namespace velmora {

// The item's service name (the service label) and account name.
inline constexpr const char* SERVICE = build::SERVICE_LABEL;
inline constexpr const char* IDENTITY_ACCOUNT = "identity";

// The item data for a record.
std::string encode_identity_record(const boost::json::object& record);
// The record held by item data. Data that is not strict base64, not JSON or not an object, or a record
// whose members the host relies on have the wrong types, is refused with a decoding message.
boost::json::object decode_identity_record(std::string_view data);

class DeviceStore {
 public:
  explicit DeviceStore(SecretItems& items = system_secret_items(), std::string service = SERVICE);

  // The record, a fresh copy. Without an item: a new identity (new host id, X25519 key pair and relay
  // credential, no devices, nothing revoked, no pairings) is written, confirmed and returned. Only the
  // service's start calls this: an identity is created once, never in passing.
  boost::json::object ensure_identity();
  // The record, a fresh copy. An item that has gone (deleted, no longer in the search list) is
  // Failure(FailureKind::keychain, KEYCHAIN_UNAVAILABLE): every write below fails so and writes nothing, since a
  // new identity would silently drop the host id and every paired phone.
  boost::json::object identity();
  // The record's pairing records by pairing id; an empty object when it has none yet.
  boost::json::object pairings();
  // The changes below each read the item, change the record and write it back, confirmed, and return
  // the record written.
  // Replaces the pairing records.
  boost::json::object save_pairings(const boost::json::object& pairings);
  // Adds the device record under its id and replaces the pairing records, in one write.
  boost::json::object approve_pairing(const boost::json::object& device, const boost::json::object& pairings);
  // Adds (or replaces) the device record under its id.
  boost::json::object save_device(const boost::json::object& device);
  // Removes the device and appends its id to `revoked`. Refusal "Device unavailable" when the id is
  // not a current device; nothing is written then.
  boost::json::object revoke(const std::string& device_id);
  // The same, and replaces the pairing records, in one write.
  boost::json::object revoke(const std::string& device_id, const boost::json::object& pairings);

  // Failures: reads Failure(FailureKind::keychain, KEYCHAIN_UNAVAILABLE); writes and read-back differences
  // Failure(FailureKind::keychain, KEYCHAIN_NOT_CONFIRMED); an unreadable item a decoding Refusal from every
  // operation (the item is never replaced then).

 private:
  std::optional<boost::json::object> load();
  boost::json::object current();  // identity() without the lock, for callers that hold it
  void save(const boost::json::object& record);
  boost::json::object create_identity();

  SecretItems& items_;
  const std::string service_;
  // Serialises every read-modify-write of the item between threads. The service calls a store from
  // one thread at a time (the identity's first read on a worker, then only the pairing registry's
  // store thread; the loop hands it on between them), so there it is never contended; it keeps the
  // item sound for callers on several threads at once (concurrent writers in the tests).
  std::mutex lock_;
};

}  // namespace velmora
