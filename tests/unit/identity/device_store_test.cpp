/*
 * Checks how the host's identity record is created, changed and confirmed when it lives as one
 * base64 JSON item in a keychain, here replaced by an in-memory fake. A changing operation reads
 * the item, edits the record, stores it whole and reads it back to compare. Tests count reads and
 * stores on the fake, inject faults into it, or plant data behind the store's back. Two error
 * types are kept apart: a missing, refused or unconfirmed item is a keychain Failure, while bad
 * content or an unknown device is a Refusal. ensure_identity must come first, since the other
 * operations never create a record.
 */
#include "identity/device_store.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <bit>
#include <thread>

#include "common/encoding.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "support/identity/formats.hpp"
#include "support/expect_errors.hpp"
#include "support/identity/memory_secret_items.hpp"

namespace velmora {
namespace {

namespace bj = boost::json;
using test_support::MemorySecretItems;
using test_support::expect_refusal;

const std::string SERVICE_NAME = "test.velmora.host-v2";

bj::object device(const std::string& id, const std::string& name) {
  return {{"id", id}, {"publicKey", std::string(64, 'a')}, {"name", name}, {"credential", "c-" + id}};
}

class DeviceStoreTest : public ::testing::Test {
 protected:
  // Looks at the item directly in the fake, past DeviceStore, so tests see the stored bytes
  // without the checks under test.
  std::optional<std::string> raw() const { return items.peek(SERVICE_NAME, IDENTITY_ACCOUNT); }
  // Dereferences without a check, so the item must exist when this is called.
  bj::object stored() const { return decode_identity_record(*raw()); }

  // Expects a keychain Failure with `message` from `op`.
  template <typename F>
  static void expect_failure(F&& op, const std::string& message) {
    test_support::expect_failure(op, FailureKind::keychain, message);
  }

  MemorySecretItems items;
  // Keeps using items, so items must be declared first and outlive it.
  DeviceStore store{items, SERVICE_NAME};
};

TEST_F(DeviceStoreTest, FirstIdentityCreatesAndConfirmsARecordThatLaterCallsReturn) {
  expect_failure([&] { store.identity(); }, "Keychain identity unavailable");  // only the start creates
  EXPECT_EQ(items.stores(), 0);
  // Counted from here because the failed identity() call above may have read the item too.
  int reads = items.reads();
  auto first = store.ensure_identity();
  EXPECT_EQ(items.stores(), 1);
  EXPECT_EQ(items.reads() - reads, 2);  // the missing item, then the confirming read

  std::vector<std::string> keys;
  for (const auto& kv : first) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"hostId", "privateKey", "publicKey", "devices", "relayCredential",
                                            "revoked"}));
  EXPECT_TRUE(test_support::is_uuid4(std::string(first["hostId"].as_string())));
  EXPECT_TRUE(test_support::is_token(std::string(first["relayCredential"].as_string())));
  EXPECT_EQ(first["devices"], bj::object());
  EXPECT_EQ(first["revoked"], bj::array());

  // The public key is the X25519 public key of the private key.
  auto priv = from_hex(std::string(first["privateKey"].as_string()));
  // Stops the test here if the hex is bad, because priv is dereferenced below.
  ASSERT_TRUE(priv && priv->size() == 32);
  EXPECT_TRUE(test_support::is_key_hex(std::string(first["publicKey"].as_string())));
  // Derives the public key again with OpenSSL from the stored private key, so a record whose two
  // halves don't belong together is caught.
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(priv->data()), priv->size());
  ASSERT_NE(key, nullptr);
  std::uint8_t pub[32];
  std::size_t len = sizeof pub;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(key, pub, &len), 1);
  EVP_PKEY_free(key);
  EXPECT_EQ(to_hex(pub), std::string(first["publicKey"].as_string()));

  // A second store over the same items stands for a later run. It must return the same identity,
  // and the store count staying at 1 shows that ensure_identity wrote nothing new.
  DeviceStore again(items, SERVICE_NAME);
  EXPECT_EQ(again.identity(), first);
  EXPECT_EQ(again.ensure_identity(), first);
  EXPECT_EQ(again.pairings(), bj::object());
  EXPECT_EQ(items.stores(), 1);
}

TEST_F(DeviceStoreTest, ItemDataIsStrictBase64OfCompactAsciiJson) {
  store.ensure_identity();
  store.save_device(device("d1", "我的手机 \xF0\x9F\x93\xB1 \"quoted\""));
  auto data = *raw();
  auto text = base64_decode(data);
  ASSERT_TRUE(text);
  // The loop variable is unsigned because a signed char would make bytes from 0x80 up negative,
  // and they would pass this check.
  for (unsigned char c : *text) EXPECT_LT(c, 0x80);
  // The phone emoji is U+1F4F1, beyond the 16-bit range, so JSON escapes it as a surrogate pair:
  // 0xF4F1 remains after subtracting 0x10000, its upper ten bits give d83d and its lower ten dcf1.
  EXPECT_NE(text->find(R"("name":"\u6211\u7684\u624b\u673a \ud83d\udcf1 \"quoted\"")"), std::string::npos) << *text;
  EXPECT_EQ(text->find(": "), std::string::npos);
  EXPECT_EQ(text->find(", "), std::string::npos);
  EXPECT_EQ(*text, json::compact_ascii(stored()));
  EXPECT_EQ(stored()["devices"].as_object()["d1"].as_object()["name"], "我的手机 \xF0\x9F\x93\xB1 \"quoted\"");
}

TEST_F(DeviceStoreTest, LargeRecordWithFractionalTimesReadsBackIdentical) {
  store.ensure_identity();
  // Values that expose a lossy number writer: a sum that is not quite 0.3, the smallest subnormal,
  // the largest finite double, and a whole number that must come back as a double and not an
  // integer.
  const double times[] = {1700000000.123456789, 0.1 + 0.2, 5e-324, 1.7976931348623157e308, 1e21, 1765870000.0};
  bj::object pairings;
  for (int i = 0; i < 40; ++i) {
    // The first six entries use the times unchanged; later ones add a fraction, so entry 6 is the
    // first time plus 0.006.
    double t = times[i % std::size(times)] + (i < 6 ? 0 : i * 0.001);
    pairings["p" + std::to_string(i)] = {{"expiresAt", t}, {"state", "offered"}, {"capability", std::string(43, 'x')}};
  }
  for (int i = 0; i < 30; ++i) store.save_device(device("dev-" + std::to_string(i), "设备 " + std::to_string(i)));
  store.save_pairings(pairings);
  EXPECT_GT(raw()->size(), 4096u);

  auto back = DeviceStore(items, SERVICE_NAME).identity();
  ASSERT_EQ(back["devices"].as_object().size(), 30u);
  const auto& stored_pairings = back["pairings"].as_object();
  ASSERT_EQ(stored_pairings.size(), pairings.size());
  auto it = stored_pairings.begin();
  for (const auto& kv : pairings) {  // same order, bit-identical numbers
    EXPECT_EQ(it->key(), kv.key());
    // Comparing bits demands the very same double, and as_double throws if a value came back as an
    // integer.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(it->value().at("expiresAt").as_double()),
              std::bit_cast<std::uint64_t>(kv.value().at("expiresAt").as_double()));
    ++it;
  }
}

// The count of one store matters because approving a device changes both the device list and the
// pairings. With two writes, a failure in between could leave one without the other.
TEST_F(DeviceStoreTest, EveryWriteIsOneStoreBetweenTwoReads) {
  store.ensure_identity();
  int reads = items.reads(), stores = items.stores();
  store.approve_pairing(device("d1", "phone"), {{"p1", {{"state", "approved"}}}});
  EXPECT_EQ(items.stores() - stores, 1);
  // One read to get the current record, one to confirm what was written.
  EXPECT_EQ(items.reads() - reads, 2);
  auto record = stored();  // both changes in the one write
  EXPECT_TRUE(record["devices"].as_object().contains("d1"));
  EXPECT_EQ(record["pairings"].as_object()["p1"].as_object()["state"], "approved");
}

TEST_F(DeviceStoreTest, RevokeRemovesTheDeviceOnceAndRefusesUnknownIds) {
  auto identity = store.ensure_identity();
  for (auto id : {"d1", "d2", "d3"}) store.save_device(device(id, id));
  store.revoke("d2");
  auto record = stored();
  std::vector<std::string> left;
  for (const auto& kv : record["devices"].as_object()) left.emplace_back(kv.key());
  EXPECT_EQ(left, (std::vector<std::string>{"d1", "d3"}));
  EXPECT_EQ(record["revoked"], (bj::array{"d2"}));

  auto before = *raw();
  int stores = items.stores();
  // The id is already in the revoked list, yet a second revoke is refused like an unknown id.
  // Neither call may store anything, so the list gains no duplicate.
  expect_refusal([&] { store.revoke("d2"); }, "Device unavailable");
  expect_refusal([&] { store.revoke("nobody"); }, "Device unavailable");
  EXPECT_EQ(*raw(), before);
  EXPECT_EQ(items.stores(), stores);

  // Host id, keys and relay credential never change.
  for (auto key : {"hostId", "privateKey", "publicKey", "relayCredential"}) EXPECT_EQ(record[key], identity[key]);
}

TEST_F(DeviceStoreTest, RevokeCreatesTheRevokedListWhenAbsent) {
  auto record = store.ensure_identity();
  record.erase("revoked");
  record["devices"].as_object()["d1"] = device("d1", "x");
  // Planted directly, because the store's own new records have a revoked list from the start.
  items.put(SERVICE_NAME, IDENTITY_ACCOUNT, encode_identity_record(record));
  store.revoke("d1");
  EXPECT_EQ(stored()["revoked"], (bj::array{"d1"}));
}

// A refused read must not be taken for a missing item. Otherwise ensure_identity would write a new
// identity over one that exists but cannot be read at the moment.
TEST_F(DeviceStoreTest, RefusedReadFailsAndCreatesNothing) {
  items.refuse_reads();
  expect_failure([&] { store.ensure_identity(); }, "Keychain identity unavailable");
  expect_failure([&] { store.identity(); }, "Keychain identity unavailable");
  expect_failure([&] { store.save_device(device("d1", "x")); }, "Keychain identity unavailable");
  EXPECT_FALSE(raw());
  EXPECT_EQ(items.stores(), 0);
}

TEST_F(DeviceStoreTest, FailedWriteIsNotConfirmed) {
  items.fail_stores();
  expect_failure([&] { store.ensure_identity(); }, "Keychain write not confirmed");
  EXPECT_FALSE(raw());

  items.clear_faults();
  store.ensure_identity();
  auto before = *raw();
  // With a record already present, a failed store must leave the old bytes in place, not just
  // report the error.
  items.fail_stores();
  expect_failure([&] { store.save_device(device("d1", "x")); }, "Keychain write not confirmed");
  EXPECT_EQ(*raw(), before);
}

// The fake alters the data as it is stored, so the confirming read sees something other than what
// was sent. The comparison is by JSON value: layout, key order and 1 against 1.0 may differ, while
// a changed, missing or unreadable value may not.
TEST_F(DeviceStoreTest, ReadBackComparesJsonValues) {
  store.ensure_identity();
  // Builds an alteration that decodes the stored data, applies the change and encodes it again
  // with spaces and without ASCII escapes. Even a change that keeps the values therefore yields
  // different bytes.
  auto rewrite = [](auto change) {
    return [change](std::string data) {
      auto record = decode_identity_record(data);
      change(record);
      return base64_encode(json::write(record, {.ascii = false, .spaced = true}));
    };
  };
  struct Case {
    const char* what;
    MemorySecretItems::Alteration alteration;
    bool confirmed;
  };
  Case cases[] = {
      {"same values, other layout and key order",
       rewrite([](bj::object& r) {
         auto id = r["hostId"];
         r.erase("hostId");
         r["hostId"] = id;
       }),
       true},
      {"a name changed", rewrite([](bj::object& r) { r["devices"].as_object()["d1"].as_object()["name"] = "y"; }),
       false},
      {"a device dropped", rewrite([](bj::object& r) { r["devices"] = bj::object(); }), false},
      {"a number off by one ulp",
       rewrite([](bj::object& r) {
         // The next double after 1700000000.5 is about 0.00000024 higher, so a comparison with a
         // tolerance would miss it.
         r["pairings"].as_object()["p"].as_object()["expiresAt"] = std::nextafter(1700000000.5, 2e9);
       }),
       false},
      {"integer 1 for 1.0", rewrite([](bj::object& r) { r["pairings"].as_object()["p"].as_object()["one"] = 1; }),
       true},
      {"not base64 any more", [](std::string) { return std::string("%%%%"); }, false},
      {"not JSON any more", [](std::string) { return base64_encode("{\"hostId\":"); }, false},
  };
  const auto good = *raw();
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Earlier alterations stay in the item, so each case starts again from the good record,
    // written before the next alteration is set.
    items.put(SERVICE_NAME, IDENTITY_ACCOUNT, good);
    items.alter_stores(c.alteration);
    auto op = [&] {
      // Writes the device d1 and the pairing p in one go, because the alterations above reach into
      // both.
      store.approve_pairing(device("d1", "x"), {{"p", {{"expiresAt", 1700000000.5}, {"one", 1.0}}}});
    };
    if (c.confirmed) EXPECT_NO_THROW(op());
    else expect_failure(op, "Keychain write not confirmed");
    items.clear_faults();
  }
}

TEST_F(DeviceStoreTest, RefusedConfirmingReadIsAFailure) {
  store.ensure_identity();
  items.refuse_reads(1);  // the operation's read passes, the confirming read is refused
  expect_failure([&] { store.save_device(device("d1", "x")); }, "Keychain identity unavailable");
}

TEST_F(DeviceStoreTest, UnreadableItemIsRefusedByEveryOperationAndLeftAlone) {
  auto good = store.ensure_identity();
  // Applies a change to a copy of the good record, so that the one altered field alone makes it
  // malformed.
  auto malformed = [&](auto change) {
    auto r = good;
    change(r);
    return encode_identity_record(r);
  };
  struct Case {
    std::string data;
    std::string message;
  };
  // Ordered by the layer that rejects the data: base64, then JSON, then the top-level type, then
  // the fields. Strict base64 rules out a length of three, a trailing line feed, missing padding
  // and the URL-safe alphabet; valid JSON followed by a second value is rejected as well.
  Case cases[] = {
      {"not base64!", "Keychain identity is not valid base64"},
      {"abc", "Keychain identity is not valid base64"},
      {base64_encode("{}") + "\n", "Keychain identity is not valid base64"},
      {"e30", "Keychain identity is not valid base64"},  // "{}" without its padding
      {"-_-_", "Keychain identity is not valid base64"},
      {base64_encode("{\"hostId\""), "Keychain identity is not valid JSON"},
      {base64_encode("\xff\xfe"), "Keychain identity is not valid JSON"},
      {base64_encode("{} {}"), "Keychain identity is not valid JSON"},
      {base64_encode("[]"), "Keychain identity is not a JSON object"},
      {base64_encode("\"text\""), "Keychain identity is not a JSON object"},
      {base64_encode("42"), "Keychain identity is not a JSON object"},
      {base64_encode("{}"), "Keychain identity record is malformed"},
      {malformed([](bj::object& r) { r["devices"] = bj::array(); }), "Keychain identity record is malformed"},
      {malformed([](bj::object& r) { r["devices"] = {{"d", 1}}; }), "Keychain identity record is malformed"},
      {malformed([](bj::object& r) { r["revoked"] = "d1"; }), "Keychain identity record is malformed"},
      {malformed([](bj::object& r) { r["pairings"] = {{"p", "x"}}; }), "Keychain identity record is malformed"},
      {malformed([](bj::object& r) { r["publicKey"] = 7; }), "Keychain identity record is malformed"},
  };
  // ensure_identity belongs here too: a damaged item must not be replaced by a new identity, which
  // would lose the keys and the paired devices.
  std::function<void()> operations[] = {
      [&] { store.ensure_identity(); },
      [&] { store.identity(); },
      [&] { store.pairings(); },
      [&] { store.save_pairings({}); },
      [&] { store.approve_pairing(device("d1", "x"), {}); },
      [&] { store.save_device(device("d1", "x")); },
      [&] { store.revoke("d1"); },
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    items.put(SERVICE_NAME, IDENTITY_ACCOUNT, c.data);
    int stores = items.stores();
    for (auto& op : operations) expect_refusal(op, c.message);
    // Checked after all the operations have run, so none of them may have repaired or overwritten
    // the item.
    EXPECT_EQ(*raw(), c.data);
    EXPECT_EQ(items.stores(), stores);
  }
}

TEST_F(DeviceStoreTest, AnItemThatVanishesIsUnavailableAndNothingIsWritten) {
  auto identity = store.ensure_identity();
  store.save_device(device("d1", "phone"));
  items.remove(SERVICE_NAME, IDENTITY_ACCOUNT);  // deleted while the service runs
  int stores = items.stores();
  // ensure_identity is left out because it alone may create a record, as the last check shows. The
  // others must not bring back a record from memory after its item was deleted.
  std::function<void()> operations[] = {
      [&] { store.identity(); },
      [&] { store.pairings(); },
      [&] { store.save_pairings({{"p", {{"state", "offered"}}}}); },
      [&] { store.approve_pairing(device("d2", "x"), {}); },
      [&] { store.save_device(device("d2", "x")); },
      [&] { store.revoke("d1"); },
  };
  for (auto& op : operations) expect_failure(op, "Keychain identity unavailable");
  EXPECT_FALSE(raw());
  EXPECT_EQ(items.stores(), stores);
  // Only a new start makes a new identity.
  EXPECT_NE(store.ensure_identity()["hostId"], identity["hostId"]);
}

// Both threads change the same single item. If the read, change and write were not one step, two
// writers could start from the same record and the later store would drop the other's device,
// leaving fewer than 25 + 25.
TEST_F(DeviceStoreTest, ConcurrentWritersLoseNoUpdate) {
  store.ensure_identity();
  auto writer = [&](char tag) {
    for (int i = 0; i < 25; ++i) store.save_device(device(std::string(1, tag) + std::to_string(i), "n"));
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  EXPECT_EQ(stored()["devices"].as_object().size(), 50u);
}

// The id is the key under which the device is filed, so a record without one has no place in the
// device list.
TEST_F(DeviceStoreTest, DeviceRecordsNeedAnId) {
  store.ensure_identity();
  expect_refusal([&] { store.save_device({{"name", "x"}}); }, "Device record without an id");
}

}  // namespace
}  // namespace velmora
