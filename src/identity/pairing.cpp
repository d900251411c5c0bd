#include "identity/pairing.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <limits>

#include "async/event.hpp"
#include "async/mutex.hpp"
#include "common/crypto.hpp"
#include "common/errors.hpp"

namespace velmora {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

std::string text_of(const bj::value* v) { return v && v->is_string() ? std::string(v->get_string()) : std::string(); }

// The stored expiry; a record without a numeric one counts as expired.
double expires_of(const bj::object& record) {
  // Negative infinity is below every clock value, so a missing or non-numeric expiry needs no
  // extra branch in the callers.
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
    // The lead byte gives the sequence length; a stray continuation byte (0x80 to 0xBF) gives 0
    // and is refused.
    int len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    unsigned cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (int k = 1; k < len; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, one code
      // point from two bytes.
      cp = (cp << 6) | (b & 0x3F);
    }
    // The smallest code point that needs each length. Overlong forms fall below it: C0 80 decodes
    // to 0, less than 0x80, and is refused, as are surrogates.
    static constexpr unsigned MIN[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < MIN[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp < 0x20) return false;
    i += len;
    ++count;
  }
  return count >= 1 && count <= Pairings::NAME_LIMIT;
}

bj::object pairings_of(const bj::object& identity) {
  auto* p = identity.if_contains("pairings");
  return p && p->is_object() ? p->get_object() : bj::object();
}

bj::object* record_in(bj::object& pending, std::string_view pairing_id) {
  auto* entry = pending.if_contains(pairing_id);
  return entry && entry->is_object() ? &entry->get_object() : nullptr;
}

// The claim's changes to a copy of the records; returns the new device record with its credential.
bj::object claim_in(bj::object& pending, std::string_view pairing_id, std::string_view capability,
                    std::string_view public_key, const bj::value& name, double now) {
  if (!valid_device_key(public_key)) throw Refusal("Invalid device identity");
  if (!valid_device_name(name)) throw Refusal("Invalid device name");
  auto* record = record_in(pending, pairing_id);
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
  return device;
}

// The completion of one store write, awaited on the loop.
struct Written {
  explicit Written(const asio::any_io_executor& ex) : done(ex) {}
  Event done;
  std::exception_ptr error;
};

}  // namespace

struct Pairings::Shared {
  // Takes a record the store confirmed.
  void apply(bj::object written) {
    pending = pairings_of(written);
    identity = std::make_shared<const bj::object>(std::move(written));
    if (changed) changed(pending);
  }

  bj::object pending;  // pairing id -> pairing record
  std::shared_ptr<const bj::object> identity;
  AsyncMutex turn;  // held from a change's decision until its write has been applied
  std::function<void(const bj::object&)> changed;
};

// Reads the identity once, so host id, public key and pairing records all come from the same copy.
Pairings::Pairings(DeviceStore& store, std::string relay_origin)
    : Pairings(store, store.identity(), std::move(relay_origin)) {}

Pairings::Pairings(DeviceStore& store, bj::object identity, std::string relay_origin)
    : store_(store),
      host_id_(text_of(identity.if_contains("hostId"))),
      public_key_(text_of(identity.if_contains("publicKey"))),
      relay_origin_(std::move(relay_origin)),
      shared_(std::make_shared<Shared>()) {
  shared_->apply(std::move(identity));
}

Pairings::~Pairings() { store_thread_.join(); }

void Pairings::watch(std::function<void(const bj::object& pending)> changed) { shared_->changed = std::move(changed); }

const bj::object& Pairings::pending() const { return shared_->pending; }

const bj::value* Pairings::record(std::string_view pairing_id) const { return shared_->pending.if_contains(pairing_id); }

std::shared_ptr<const bj::object> Pairings::identity() const { return shared_->identity; }

asio::awaitable<void> Pairings::update(Decide decide) {
  co_await shared_->turn.lock();
  Change change;
  try {
    change = decide(shared_->pending);
  } catch (...) {
    shared_->turn.unlock();
    throw;
  }
  if (!change) {
    shared_->turn.unlock();
    co_return;
  }
  // From here the write owns the turn: it gives it on when its outcome has been applied on the loop,
  // whether or not this caller still waits.
  auto loop = co_await asio::this_coro::executor;
  auto written = std::make_shared<Written>(loop);
  auto job = [&store = store_, change = std::move(change), shared = shared_, written, loop]() mutable {
    std::exception_ptr error;
    bj::object record;
    try {
      record = change(store);
    } catch (...) {
      error = std::current_exception();
    }
    asio::post(loop, [shared = std::move(shared), written, error, record = std::move(record)]() mutable {
      if (!error) shared->apply(std::move(record));
      shared->turn.unlock();
      written->error = error;
      written->done.set();
    });
  };
  asio::post(store_thread_, std::move(job));
  co_await written->done.wait();
  if (written->error) std::rethrow_exception(written->error);
}

asio::awaitable<bj::object> Pairings::begin_pairing(double now) {
  bj::object offer;
  Decide decide = [&](const bj::object& pending) -> Change {
    bj::object next = pending;
    for (auto it = next.begin(); it != next.end();) {
      if (!(expires_of(it->value()) > now)) it = next.stable_erase(it);
      else ++it;
    }
    if (next.size() >= LIMIT) throw Refusal("Too many pending pairings");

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
    next[pairing_id] = std::move(record);
    return [next = std::move(next)](DeviceStore& store) { return store.save_pairings(next); };
  };
  co_await update(std::move(decide));
  co_return offer;
}

asio::awaitable<bj::object> Pairings::claim(std::string pairing_id, std::string capability, std::string public_key,
                                            bj::value name, double now) {
  bj::object device;
  Decide decide = [&](const bj::object& pending) -> Change {
    bj::object next = pending;
    device = claim_in(next, pairing_id, capability, public_key, name, now);
    return [next = std::move(next)](DeviceStore& store) { return store.save_pairings(next); };
  };
  co_await update(std::move(decide));
  device.stable_erase("credential");
  co_return device;
}

asio::awaitable<std::string> Pairings::record_claim(std::string pairing_id, std::string capability,
                                                    std::string public_key, bj::value name, bool verified,
                                                    double now) {
  std::string credential;
  Decide decide = [&](const bj::object& pending) -> Change {
    bj::object next = pending;
    claim_in(next, pairing_id, capability, public_key, name, now);
    auto& record = *record_in(next, pairing_id);
    credential = random_token();
    record["recoveryCredential"] = credential;
    if (verified) record["verified"] = true;
    return [next = std::move(next)](DeviceStore& store) { return store.save_pairings(next); };
  };
  co_await update(std::move(decide));
  co_return credential;
}

void Pairings::check_claim(std::string_view pairing_id, std::string_view capability, std::string_view public_key,
                           const bj::value& name, double now) const {
  bj::object one;
  if (auto* record = shared_->pending.if_contains(pairing_id)) one[pairing_id] = *record;
  claim_in(one, pairing_id, capability, public_key, name, now);
}

asio::awaitable<void> Pairings::settled() {
  co_await shared_->turn.lock();
  shared_->turn.unlock();
}

asio::awaitable<bool> Pairings::confirm_ready(std::string pairing_id) {
  bool changed = false;
  Decide decide = [&](const bj::object& pending) -> Change {
    bj::object next = pending;
    auto* record = record_in(next, pairing_id);
    if (!record || !device_of(*record)) throw Refusal("Pairing unavailable");
    auto* ready = record->if_contains("phoneReady");
    if (ready && ready->is_bool() && ready->get_bool()) return nullptr;  // stored already: nothing to write
    (*record)["phoneReady"] = true;
    changed = true;
    return [next = std::move(next)](DeviceStore& store) { return store.save_pairings(next); };
  };
  co_await update(std::move(decide));
  co_return changed;
}

asio::awaitable<bj::object> Pairings::approve(std::string pairing_id, std::string device_key, double now) {
  bj::object device;
  Decide decide = [&](const bj::object& pending) -> Change {
    bj::object next = pending;
    auto* record = record_in(next, pairing_id);
    auto* key = record ? device_key_of(*record) : nullptr;
    if (!record || state_of(*record) != "claimed" || !(now < expires_of(*record)) || !key ||
        !constant_time_equal(*key, device_key))
      throw Refusal("Pairing confirmation unavailable");
    (*record)["state"] = "approved";
    device = *device_of(*record);
    // The device keeps whether its phone proved the offer's secret, for the owner's device list.
    if (const auto* verified = record->if_contains("verified"); verified && verified->is_bool() && verified->get_bool())
      device["verified"] = true;
    return [device, next = std::move(next)](DeviceStore& store) { return store.approve_pairing(device, next); };
  };
  co_await update(std::move(decide));
  co_return device;
}

asio::awaitable<void> Pairings::reject(std::string pairing_id) {
  Decide decide = [&](const bj::object& pending) -> Change {
    bj::object next = pending;
    auto* record = record_in(next, pairing_id);
    auto state = record ? state_of(*record) : std::string();
    if (state != "offered" && state != "claimed") throw Refusal("Pairing unavailable");
    (*record)["state"] = "rejected";
    record->stable_erase("capability");
    record->stable_erase("device");
    return [next = std::move(next)](DeviceStore& store) { return store.save_pairings(next); };
  };
  co_await update(std::move(decide));
}

asio::awaitable<void> Pairings::revoke(std::string device_id) {
  Decide decide = [&](const bj::object& pending) -> Change {
    // Whether it is a current device is the store's to say, on the record it reads.
    bj::object next = pending;
    for (auto& kv : next) {
      if (!kv.value().is_object()) continue;
      auto& record = kv.value().get_object();
      auto* device = device_of(record);
      auto* id = device ? device->if_contains("id") : nullptr;
      if (id && id->is_string() && id->get_string() == device_id) record["state"] = "revoked";
    }
    return [device_id, next = std::move(next)](DeviceStore& store) { return store.revoke(device_id, next); };
  };
  co_await update(std::move(decide));
}

bj::array Pairings::status(double now) const {
  bj::array open;
  for (const auto& kv : shared_->pending) {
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
