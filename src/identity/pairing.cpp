#include "identity/pairing.hpp"

#include <limits>

#include "common/crypto.hpp"
#include "common/errors.hpp"

namespace velmora {

namespace bj = boost::json;

namespace {

std::string text_of(const bj::value* v) { return v && v->is_string() ? std::string(v->get_string()) : std::string(); }

// The stored expiry; a record without a numeric one counts as expired.
double expires_of(const bj::object& record) {
  auto* v = record.if_contains("expiresAt");
  return v && v->is_number() ? v->to_number<double>() : -std::numeric_limits<double>::infinity();
}

double expires_of(const bj::value& record) {
  return record.is_object() ? expires_of(record.get_object()) : -std::numeric_limits<double>::infinity();
}

std::string state_of(const bj::object& record) { return text_of(record.if_contains("state")); }

const bj::object* device_of(const bj::object& record) {
  auto* v = record.if_contains("device");
  return v && v->is_object() ? &v->get_object() : nullptr;
}

const bj::string* device_key_of(const bj::object& record) {
  auto* device = device_of(record);
  auto* key = device ? device->if_contains("publicKey") : nullptr;
  return key && key->is_string() ? &key->get_string() : nullptr;
}

// 64 lowercase hex digits, not all zeros.
bool valid_device_key(std::string_view key) {
  if (key.size() != 64) return false;
  bool nonzero = false;
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    nonzero = nonzero || c != '0';
  }
  return nonzero;
}

// 1 to NAME_LIMIT code points of well-formed UTF-8, none below U+0020.
bool valid_device_name(const bj::value& name) {
  if (!name.is_string()) return false;
  std::string_view s = name.get_string();
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto b0 = static_cast<unsigned char>(s[i]);
    int len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    unsigned cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (int k = 1; k < len; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr unsigned MIN[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < MIN[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp < 0x20) return false;
    i += len;
    ++count;
  }
  return count >= 1 && count <= Pairings::NAME_LIMIT;
}

bj::object load_pending(const bj::object& identity) {
  auto* p = identity.if_contains("pairings");
  return p ? p->get_object() : bj::object();
}

}  // namespace

Pairings::Pairings(DeviceStore& store, std::string relay_origin)
    : Pairings(store, store.identity(), std::move(relay_origin)) {}

Pairings::Pairings(DeviceStore& store, const bj::object& identity, std::string relay_origin)
    : store_(store),
      host_id_(text_of(identity.if_contains("hostId"))),
      public_key_(text_of(identity.if_contains("publicKey"))),
      relay_origin_(std::move(relay_origin)),
      pending_(load_pending(identity)) {}

bj::object Pairings::begin_pairing(double now) {
  std::lock_guard guard(lock_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (!(expires_of(it->value()) > now)) it = pending_.stable_erase(it);
    else ++it;
  }
  if (pending_.size() >= LIMIT) throw Refusal("Too many pending pairings");

  bj::object offer;
  offer["protocolVersion"] = PROTOCOL_VERSION;
  offer["relayOrigin"] = relay_origin_;
  offer["hostId"] = host_id_;
  offer["hostPublicKey"] = public_key_;
  auto pairing_id = new_uuid4();
  offer["pairingId"] = pairing_id;
  offer["capability"] = random_token();
  offer["expiresAt"] = now + LIFETIME;

  bj::object record = offer;
  record["state"] = "offered";
  pending_[pairing_id] = std::move(record);
  persist();
  return offer;
}

bj::object Pairings::claim(std::string_view pairing_id, std::string_view capability, std::string_view public_key,
                           const bj::value& name, double now) {
  if (!valid_device_key(public_key)) throw Refusal("Invalid device identity");
  if (!valid_device_name(name)) throw Refusal("Invalid device name");

  std::lock_guard guard(lock_);
  auto* entry = pending_.if_contains(pairing_id);
  auto* record = entry && entry->is_object() ? &entry->get_object() : nullptr;
  auto* expected = record ? record->if_contains("capability") : nullptr;
  if (!record || state_of(*record) != "offered" || !(now < expires_of(*record)) || !expected ||
      !expected->is_string() || !constant_time_equal(capability, expected->get_string()))
    throw Refusal("Pairing unavailable");

  bj::object device;
  device["id"] = new_uuid4();
  device["publicKey"] = public_key;
  device["name"] = name.get_string();
  device["credential"] = random_token();

  (*record)["state"] = "claimed";
  (*record)["device"] = device;
  record->stable_erase("capability");
  persist();
  device.stable_erase("credential");
  return device;
}

bj::object Pairings::approve(std::string_view pairing_id, std::string_view device_key, double now) {
  std::lock_guard guard(lock_);
  auto* entry = pending_.if_contains(pairing_id);
  auto* record = entry && entry->is_object() ? &entry->get_object() : nullptr;
  auto* key = record ? device_key_of(*record) : nullptr;
  if (!record || state_of(*record) != "claimed" || !(now < expires_of(*record)) || !key ||
      !constant_time_equal(*key, device_key))
    throw Refusal("Pairing confirmation unavailable");

  (*record)["state"] = "approved";
  bj::object device = *device_of(*record);
  // The device keeps whether its phone proved the offer's secret, for the owner's device list.
  if (const auto* verified = record->if_contains("verified"); verified && verified->is_bool() && verified->get_bool())
    device["verified"] = true;
  store_.approve_pairing(device, pending_);
  return device;
}

void Pairings::reject(std::string_view pairing_id) {
  std::lock_guard guard(lock_);
  auto* entry = pending_.if_contains(pairing_id);
  auto* record = entry && entry->is_object() ? &entry->get_object() : nullptr;
  auto state = record ? state_of(*record) : std::string();
  if (state != "offered" && state != "claimed") throw Refusal("Pairing unavailable");

  (*record)["state"] = "rejected";
  record->stable_erase("capability");
  record->stable_erase("device");
  persist();
}

void Pairings::revoke(const std::string& device_id) {
  std::lock_guard guard(lock_);
  store_.revoke(device_id);
  for (auto& kv : pending_) {
    if (!kv.value().is_object()) continue;
    auto& record = kv.value().get_object();
    auto* device = device_of(record);
    auto* id = device ? device->if_contains("id") : nullptr;
    if (id && id->is_string() && id->get_string() == device_id) record["state"] = "revoked";
  }
  persist();
}

void Pairings::persist() {
  std::lock_guard guard(lock_);
  store_.save_pairings(pending_);
}

bj::array Pairings::status(double now) {
  std::lock_guard guard(lock_);
  bj::array open;
  for (const auto& kv : pending_) {
    if (!kv.value().is_object()) continue;
    const auto& record = kv.value().get_object();
    auto state = state_of(record);
    if ((state != "offered" && state != "claimed") || !(now < expires_of(record))) continue;
    auto* device = device_of(record);
    auto* ready = record.if_contains("phoneReady");
    auto* verified = record.if_contains("verified");
    bj::object entry;
    entry["id"] = kv.key();
    entry["state"] = state;
    entry["expiresAt"] = record.at("expiresAt");
    entry["name"] = device ? text_of(device->if_contains("name")) : std::string();
    entry["fingerprint"] = device ? text_of(device->if_contains("publicKey")) : std::string();
    entry["phoneReady"] = ready && ready->is_bool() && ready->get_bool();
    entry["verified"] = verified && verified->is_bool() && verified->get_bool();
    open.push_back(std::move(entry));
  }
  return open;
}

}  // namespace velmora
