#include "identity/device_store.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"

namespace velmora {

namespace bj = boost::json;

namespace {

bool is_string(const bj::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string();
}

// Members of objects that other members' code walks must be objects themselves.
bool is_object_of_objects(const bj::value* v) {
  if (!v || !v->is_object()) return false;
  for (const auto& kv : v->get_object())
    if (!kv.value().is_object()) return false;
  return true;
}

bool is_array_of_strings(const bj::value* v) {
  if (!v || !v->is_array()) return false;
  for (const auto& e : v->get_array())
    if (!e.is_string()) return false;
  return true;
}

// devices is required, while revoked and pairings may be absent but not of a wrong type. Later
// code calls get_object() on devices and pairings without testing them and relies on this.
void check_record(const bj::object& record) {
  bool ok = is_string(record, "hostId") && is_string(record, "privateKey") && is_string(record, "publicKey") &&
            is_string(record, "relayCredential") && is_object_of_objects(record.if_contains("devices")) &&
            (!record.contains("revoked") || is_array_of_strings(record.if_contains("revoked"))) &&
            (!record.contains("pairings") || is_object_of_objects(record.if_contains("pairings")));
  if (!ok) throw Refusal("Keychain identity record is malformed");
}

std::string device_id_of(const bj::object& device) {
  auto* id = device.if_contains("id");
  if (!id || !id->is_string()) throw Refusal("Device record without an id");
  return std::string(id->get_string());
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// A fresh X25519 key pair as lowercase hex of the raw 32-byte encodings.
std::pair<std::string, std::string> new_x25519_key_pair() {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!key) throw Failure(FailureKind::crypto, "X25519 key generation failed");
  std::array<std::uint8_t, 32> priv{}, pub{};
  std::size_t priv_len = priv.size(), pub_len = pub.size();
  // Each length goes in as the buffer size and comes out as the bytes written; anything but 32 is
  // a failure.
  if (EVP_PKEY_get_raw_private_key(key.get(), priv.data(), &priv_len) != 1 || priv_len != priv.size() ||
      EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &pub_len) != 1 || pub_len != pub.size())
    throw Failure(FailureKind::crypto, "X25519 key encoding failed");
  auto result = std::make_pair(to_hex(priv), to_hex(pub));
  OPENSSL_cleanse(priv.data(), priv.size());
  return result;
}

}  // namespace

std::string encode_identity_record(const bj::object& record) {
  return base64_encode(json::compact_ascii(record));
}

// Bad base64, bad JSON and a wrong shape all end as Refusal, which save() catches to report an
// unconfirmed write.
bj::object decode_identity_record(std::string_view data) {
  auto text = base64_decode(data);
  if (!text) throw Refusal("Keychain identity is not valid base64");
  bj::value value;
  try {
    value = json::parse(*text);
  } catch (const Failure&) {
    throw Refusal("Keychain identity is not valid JSON");
  }
  if (!value.is_object()) throw Refusal("Keychain identity is not a JSON object");
  check_record(value.get_object());
  return std::move(value.get_object());
}

DeviceStore::DeviceStore(SecretItems& items, std::string service) : items_(items), service_(std::move(service)) {}

std::optional<bj::object> DeviceStore::load() {
  auto data = items_.read(service_, IDENTITY_ACCOUNT);
  if (!data) return std::nullopt;
  return decode_identity_record(*data);
}

// Succeeds only if the item reads back equal to record. store() has already run when the
// comparison fails, so the earlier content may be gone.
void DeviceStore::save(const bj::object& record) {
  items_.store(service_, IDENTITY_ACCOUNT, encode_identity_record(record));
  std::optional<bj::object> stored;
  try {
    stored = load();
  } catch (const Refusal&) {
    // What came back is not what was written: the item holds something unreadable.
    throw Failure(FailureKind::keychain, KEYCHAIN_NOT_CONFIRMED);
  }
  if (!stored || !json::equal(*stored, record)) throw Failure(FailureKind::keychain, KEYCHAIN_NOT_CONFIRMED);
}

bj::object DeviceStore::create_identity() {
  auto [private_key, public_key] = new_x25519_key_pair();
  bj::object record;
  record["hostId"] = new_uuid4();
  record["privateKey"] = private_key;
  record["publicKey"] = public_key;
  record["devices"] = bj::object();
  record["relayCredential"] = random_token();
  record["revoked"] = bj::array();
  // record holds its own copy by now; this wipes just the local hex string.
  OPENSSL_cleanse(private_key.data(), private_key.size());
  return record;
}

// Creates an identity only when no item exists. An unreadable one makes load() throw, so it is not
// replaced by new keys.
bj::object DeviceStore::ensure_identity() {
  std::lock_guard guard(lock_);
  if (auto record = load()) return std::move(*record);
  auto record = create_identity();
  save(record);
  return record;
}

bj::object DeviceStore::current() {
  if (auto record = load()) return std::move(*record);
  throw Failure(FailureKind::keychain, KEYCHAIN_UNAVAILABLE);
}

bj::object DeviceStore::identity() {
  std::lock_guard guard(lock_);
  return current();
}

bj::object DeviceStore::pairings() {
  std::lock_guard guard(lock_);
  auto record = current();
  if (auto* p = record.if_contains("pairings")) return std::move(p->get_object());
  return {};
}

bj::object DeviceStore::save_pairings(const bj::object& pairings) {
  std::lock_guard guard(lock_);
  auto record = current();
  record["pairings"] = pairings;
  save(record);
  return record;
}

bj::object DeviceStore::approve_pairing(const bj::object& device, const bj::object& pairings) {
  std::lock_guard guard(lock_);
  auto id = device_id_of(device);
  auto record = current();
  record["devices"].get_object()[id] = device;
  record["pairings"] = pairings;
  save(record);
  return record;
}

bj::object DeviceStore::save_device(const bj::object& device) {
  std::lock_guard guard(lock_);
  auto id = device_id_of(device);
  auto record = current();
  record["devices"].get_object()[id] = device;
  save(record);
  return record;
}

namespace {

void remove_device(bj::object& record, const std::string& device_id) {
  auto& devices = record["devices"].get_object();
  if (!devices.contains(device_id)) throw Refusal("Device unavailable");
  devices.stable_erase(device_id);
  auto& revoked = record["revoked"];  // created (null) when absent
  if (!revoked.is_array()) revoked = bj::array();
  revoked.get_array().emplace_back(device_id);
}

}  // namespace

bj::object DeviceStore::revoke(const std::string& device_id) {
  std::lock_guard guard(lock_);
  auto record = current();
  remove_device(record, device_id);
  save(record);
  return record;
}

bj::object DeviceStore::revoke(const std::string& device_id, const bj::object& pairings) {
  std::lock_guard guard(lock_);
  auto record = current();
  remove_device(record, device_id);
  record["pairings"] = pairings;
  save(record);
  return record;
}

}  // namespace velmora
