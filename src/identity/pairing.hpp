#pragma once
// The registry of one-use pairing offers. An offer (shown as a QR code) is claimed by the phone that
// proved a static key in the handshake, then approved or rejected by the owner; an approved phone
// becomes a device record in the store. Every change is written through the store at once, so the
// records outlive the process; expiry is in wall-clock seconds for the same reason.
//
// Pairing record: the offer's members (protocolVersion, relayOrigin, hostId, hostPublicKey, pairingId,
// capability, expiresAt) plus `state` ("offered", "claimed", "approved", "rejected", "revoked"),
// `device` from the claim, `recoveryCredential` and `verified` (the phone proved the offer's
// capability with its request) from the relay peer's claim, and `phoneReady` from its confirmation.
// `capability` is removed at claim and reject, `device` at reject.
//
// Concurrency. The registry belongs to the service's event loop: every member function runs there and
// no lock guards it. The secret store is called only on the registry's own store thread, never on the
// loop (a macOS Keychain access prompt can hold a call for minutes): a change is computed on a copy,
// written there, and applied on the loop once the store confirmed it. So what the registry holds is
// always what the store holds. Writes go one at a time, in the order they were asked for; a change
// waits for the one before it and is decided on its result. A caller that stops waiting (a console
// action past its bound) does not stop its write: the write finishes, and is applied, without it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <functional>
#include <memory>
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

  // Reads the identity (host id, public key, devices) and the stored pairing records, on the calling
  // thread: only the service's start makes a registry. Store failures and decoding refusals pass
  // through.
  Pairings(DeviceStore& store, std::string relay_origin);
  // The same from an identity record the store gave.
  Pairings(DeviceStore& store, boost::json::object identity, std::string relay_origin);
  // Waits for a store call under way.
  ~Pairings();
  Pairings(const Pairings&) = delete;
  Pairings& operator=(const Pairings&) = delete;

  // Drops every record expired at `now`, refuses "Too many pending pairings" when LIMIT remain, stores
  // a new "offered" record and returns a copy of the offer.
  boost::asio::awaitable<boost::json::object> begin_pairing(double now);

  // Binds an offered, unexpired record to the phone's key when `capability` matches; returns the new
  // device record without its credential. Refusals: "Invalid device identity" (not 64 lowercase hex
  // digits, or all zeros), "Invalid device name" (not a string of 1 to 80 code points without
  // controls below U+0020), both before the record is looked at; "Pairing unavailable".
  // `name` is the phone's JSON value as it came; anything but a string is an invalid name.
  boost::asio::awaitable<boost::json::object> claim(std::string pairing_id, std::string capability,
                                                    std::string public_key, boost::json::value name, double now);

  // The relay peer's first contact: the claim above, the record's fresh recovery credential and, when
  // the phone proved the capability, `verified`, in one write: a claim is never stored without the
  // credential that lets the phone resume it. Returns the recovery credential.
  boost::asio::awaitable<std::string> record_claim(std::string pairing_id, std::string capability,
                                                   std::string public_key, boost::json::value name, bool verified,
                                                   double now);

  // Refuses as claim() and record_claim() would with the records as they are now, writing nothing: the
  // relay peer answers a request that cannot succeed at once, and leaves the write to run beside the
  // relay's other messages.
  void check_claim(std::string_view pairing_id, std::string_view capability, std::string_view public_key,
                   const boost::json::value& name, double now) const;

  // The phone stored its identity: sets the record's `phoneReady`. Writes only when it changes; false
  // when it was set already. The caller has checked that the record's device is the phone's.
  boost::asio::awaitable<bool> confirm_ready(std::string pairing_id);

  // Approves a claimed, unexpired record whose device has `device_key`; stores the device and the
  // records in one write and returns the device record with its credential. Refusal: "Pairing
  // confirmation unavailable".
  boost::asio::awaitable<boost::json::object> approve(std::string pairing_id, std::string device_key, double now);

  // Rejects an offered or claimed record, expired or not. Refusal: "Pairing unavailable".
  boost::asio::awaitable<void> reject(std::string pairing_id);

  // Removes the device from the store's devices, appends it to `revoked` and marks its records
  // revoked, in one write. Refusal "Device unavailable" when it is not a current device.
  boost::asio::awaitable<void> revoke(std::string device_id);

  // Called on the loop with the records each time a write has been applied (the owner's notices).
  void watch(std::function<void(const boost::json::object& pending)> changed);

  // Waits until every change asked for before it has been written and applied (or has failed).
  boost::asio::awaitable<void> settled();

  // The open (offered or claimed, unexpired) records in creation order: id, state, expiresAt, name,
  // fingerprint, phoneReady, verified.
  boost::json::array status(double now) const;

  // The records by pairing id, in creation order, as the store holds them.
  const boost::json::object& pending() const;
  // One record, or nullptr.
  const boost::json::value* record(std::string_view pairing_id) const;
  // The identity record as the store last confirmed it (devices and revoked ids included).
  std::shared_ptr<const boost::json::object> identity() const;

  const std::string& host_id() const { return host_id_; }
  const std::string& public_key() const { return public_key_; }

  // Failures: store failures pass through unchanged and change nothing here.

 private:
  struct Shared;
  // A change of the whole identity record, made on the store thread: it reads the item, changes it and
  // writes it back (DeviceStore), and returns the record it wrote.
  using Change = std::function<boost::json::object(DeviceStore&)>;

  // Decides a change from the records as they are when its turn comes (on the loop, on a copy):
  // refuses, gives no change (nothing to write), or gives the store's part.
  using Decide = std::function<Change(const boost::json::object& pending)>;

  // Waits for the turn (a cancellation ends only this wait), decides, runs the change on the store
  // thread and applies the record it wrote on the loop, then gives the turn on. A cancellation while
  // the store works stops the caller's wait, not the write or its application.
  boost::asio::awaitable<void> update(Decide decide);

  DeviceStore& store_;
  const std::string host_id_;
  const std::string public_key_;
  const std::string relay_origin_;
  std::shared_ptr<Shared> shared_;  // also held by a write under way
  boost::asio::thread_pool store_thread_{1};
};

}  // namespace velmora
