#include "identity/pairing.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "support/async/run.hpp"
#include "support/identity/formats.hpp"
#include "support/expect_errors.hpp"
#include "support/identity/gated_secret_items.hpp"
#include "support/identity/memory_secret_items.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using test_support::GatedSecretItems;
using test_support::MemorySecretItems;
using test_support::expect_refusal;

const std::string SERVICE_NAME = "test.velmora.host-v2";
const std::string ORIGIN = "https://relay.example/";
// The quarter second is exact in binary, so sums such as T0 + 120 can be compared for equality
// while still showing that fractions are kept.
constexpr double T0 = 1765870000.25;
// 64 lowercase hex digits, thus 32 bytes.
const std::string PHONE_KEY = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The string constructor repeats a single char, which is not enough for characters of several
// bytes.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The registry's changes, each run to its end on the test's loop.
struct SyncPairings {
  asio::io_context& io;
  Pairings& registry;

  template <typename T>
  T run(asio::awaitable<T> op) {
    return testing::run_until_done(io, std::move(op));
  }
  void run(asio::awaitable<void> op) { testing::run_until_done(io, std::move(op)); }

  bj::object begin_pairing(double now) { return run(registry.begin_pairing(now)); }
  bj::object claim(std::string id, std::string capability, std::string key, bj::value name, double now) {
    return run(registry.claim(std::move(id), std::move(capability), std::move(key), std::move(name), now));
  }
  std::string record_claim(std::string id, std::string capability, std::string key, bj::value name, bool verified,
                           double now) {
    return run(registry.record_claim(std::move(id), std::move(capability), std::move(key), std::move(name),
                                     verified, now));
  }
  bool confirm_ready(std::string id) { return run(registry.confirm_ready(std::move(id))); }
  bj::object approve(std::string id, std::string key, double now) {
    return run(registry.approve(std::move(id), std::move(key), now));
  }
  void reject(std::string id) { run(registry.reject(std::move(id))); }
  void revoke(std::string id) { run(registry.revoke(std::move(id))); }
  const bj::object& pending() const { return registry.pending(); }
  bj::array status(double now) const { return registry.status(now); }
  const std::string& host_id() const { return registry.host_id(); }
  const std::string& public_key() const { return registry.public_key(); }
};

class PairingsTest : public ::testing::Test {
 protected:
  bj::object stored_identity() const { return decode_identity_record(*items.peek(SERVICE_NAME, IDENTITY_ACCOUNT)); }
  // A new identity has no pairings entry, so its absence reads as an empty object.
  bj::object stored_pairings() const {
    auto record = stored_identity();
    return record.contains("pairings") ? record["pairings"].as_object() : bj::object();
  }
  std::vector<std::string> stored_ids() const {
    std::vector<std::string> ids;
    for (const auto& kv : stored_pairings()) ids.emplace_back(kv.key());
    return ids;
  }
  std::string id_of(const bj::object& offer) const { return std::string(offer.at("pairingId").as_string()); }
  std::string capability_of(const bj::object& offer) const {
    return std::string(offer.at("capability").as_string());
  }
  // Claims with the offer's own id and capability, so a refusal comes from the time, the name or
  // the record's state.
  bj::object claim(const bj::object& offer, double now = T0, const std::string& name = "Phone") {
    return pairings.claim(id_of(offer), capability_of(offer), PHONE_KEY, bj::value(name), now);
  }

  MemorySecretItems items;
  asio::io_context io;
  DeviceStore store{items, SERVICE_NAME};
  const bj::object created = store.ensure_identity();  // as the service's start does
  Pairings registry{store, ORIGIN};
  SyncPairings pairings{io, registry};
};

TEST_F(PairingsTest, OfferCarriesTheHostAndAOneUseCapability) {
  auto identity = store.identity();
  EXPECT_EQ(pairings.host_id(), identity["hostId"].as_string());
  EXPECT_EQ(pairings.public_key(), identity["publicKey"].as_string());

  auto offer = pairings.begin_pairing(T0);
  std::vector<std::string> keys;
  for (const auto& kv : offer) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"protocolVersion", "relayOrigin", "hostId", "hostPublicKey", "pairingId",
                                            "capability", "expiresAt"}));
  EXPECT_EQ(offer["protocolVersion"], 2);
  EXPECT_EQ(offer["relayOrigin"].as_string(), ORIGIN);
  EXPECT_EQ(offer["hostId"], identity["hostId"]);
  EXPECT_EQ(offer["hostPublicKey"], identity["publicKey"]);
  EXPECT_TRUE(test_support::is_uuid4(id_of(offer)));
  EXPECT_TRUE(test_support::is_token(capability_of(offer)));
  // An offer lives for 120 seconds from the time given.
  EXPECT_EQ(offer["expiresAt"].as_double(), T0 + 120);

  auto record = stored_pairings()[id_of(offer)].as_object();
  // The stored record is the offer itself plus a state, so nothing the phone was shown is missing
  // from it.
  auto expected = offer;
  expected["state"] = "offered";
  EXPECT_TRUE(json::equal(record, expected));
  EXPECT_NE(capability_of(pairings.begin_pairing(T0)), capability_of(offer));
}

TEST_F(PairingsTest, NinthUnexpiredRecordIsRefusedUntilTheFirstExpires) {
  std::vector<std::string> ids;
  // The eight offers expire at T0 + 120 to T0 + 127, which is what the times below rely on.
  for (int i = 0; i < 8; ++i) ids.push_back(id_of(pairings.begin_pairing(T0 + i)));
  pairings.reject(ids[3]);  // every unexpired record counts, whatever its state
  int stores = items.stores();
  expect_refusal([&] { pairings.begin_pairing(T0 + 8); }, "Too many pending pairings");
  // A millisecond before the first expiry, all eight still count.
  expect_refusal([&] { pairings.begin_pairing(T0 + 119.999); }, "Too many pending pairings");
  EXPECT_EQ(items.stores(), stores);

  // The first record is dropped here, leaving seven, and the new one makes eight again. The
  // rejected ids[3] is still among them: rejection neither removes a record nor frees its place.
  auto next = id_of(pairings.begin_pairing(T0 + 120));  // the first expires at exactly this time
  std::vector<std::string> expected(ids.begin() + 1, ids.end());
  expected.push_back(next);
  EXPECT_EQ(stored_ids(), expected);
}

TEST_F(PairingsTest, ClaimRefusesBadKeysBeforeLookingAtTheRecord) {
  auto offer = pairings.begin_pairing(T0);
  auto before = *items.peek(SERVICE_NAME, IDENTITY_ACCOUNT);
  const std::string keys[] = {
      std::string(PHONE_KEY.size(), 'A'),
      "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef",
      PHONE_KEY.substr(1),
      PHONE_KEY + "0",
      std::string(64, '0'),
      std::string(63, 'a') + "g",
      std::string(62, 'a') + " a",
      "",
  };
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    expect_refusal([&] { pairings.claim(id_of(offer), capability_of(offer), key, "Phone", T0); },
                   "Invalid device identity");
    expect_refusal([&] { pairings.claim("no-such-pairing", "x", key, "", T0 + 999); }, "Invalid device identity");
  }
  EXPECT_EQ(*items.peek(SERVICE_NAME, IDENTITY_ACCOUNT), before);
  EXPECT_EQ(pairings.pending().at(id_of(offer)).as_object().at("state"), "offered");
}

TEST_F(PairingsTest, ClaimChecksTheName) {
  auto offer = pairings.begin_pairing(T0);
  int stores = items.stores();
  const bj::value refused[] = {
      bj::value(""),
      bj::value(std::string(81, 'a')),
      bj::value(repeat("手", 81)),
      bj::value("line\nfeed"),
      bj::value("tab\tbed"),
      bj::value(std::string("nul\0x", 5)),
      bj::value("\x1f"),
      bj::value("bad \xff utf-8"),
      bj::value("overlong \xc0\xaf"),
      bj::value("surrogate \xed\xa0\x80"),
      bj::value(nullptr),
      bj::value(7),
      bj::value(bj::array{"Phone"}),
  };
  for (const auto& name : refused) {
    SCOPED_TRACE(json::write(name));
    expect_refusal([&] { pairings.claim(id_of(offer), capability_of(offer), PHONE_KEY, name, T0); },
                   "Invalid device name");
    expect_refusal([&] { pairings.claim("no-such-pairing", "x", PHONE_KEY, name, T0); }, "Invalid device name");
  }
  EXPECT_EQ(pairings.pending().at(id_of(offer)).as_object().at("state"), "offered");
  EXPECT_EQ(items.stores(), stores);

  // 80 code points of any width, U+007F and above allowed.
  for (const auto& name : {repeat("手", 80), std::string(80, 'a'), repeat("\xF0\x9F\x93\xB1", 80), std::string("del\x7f")}) {
    auto offer2 = pairings.begin_pairing(T0);
    EXPECT_EQ(claim(offer2, T0, name)["name"].as_string(), name);
  }
}

// The failed attempts come first on purpose: none of them may use up the offer, which is then
// claimed just before it expires.
TEST_F(PairingsTest, ClaimBindsTheKeyOnceBeforeExpiry) {
  auto offer = pairings.begin_pairing(T0);
  auto expired = pairings.begin_pairing(T0);
  int stores = items.stores();
  expect_refusal([&] { pairings.claim("no-such-pairing", capability_of(offer), PHONE_KEY, "Phone", T0); },
                 "Pairing unavailable");
  // The capability is genuine but belongs to the other offer, so it must be matched to its own
  // pairing.
  expect_refusal([&] { pairings.claim(id_of(offer), capability_of(expired), PHONE_KEY, "Phone", T0); },
                 "Pairing unavailable");
  expect_refusal([&] { pairings.claim(id_of(offer), "", PHONE_KEY, "Phone", T0); }, "Pairing unavailable");
  // Expiry is exclusive: a claim at exactly T0 + 120 is too late.
  expect_refusal([&] { claim(expired, T0 + 120); }, "Pairing unavailable");
  EXPECT_EQ(items.stores(), stores);

  auto device = claim(offer, T0 + 119.9, "我的手机");
  std::vector<std::string> keys;
  for (const auto& kv : device) keys.emplace_back(kv.key());
  // The device returned by claim has no credential. It is kept in the stored record, and approve
  // is what returns it.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "publicKey", "name"}));
  EXPECT_EQ(device["publicKey"].as_string(), PHONE_KEY);

  auto record = stored_pairings()[id_of(offer)].as_object();
  EXPECT_EQ(record["state"], "claimed");
  // The capability is removed once used, so it does not linger in the keychain.
  EXPECT_FALSE(record.contains("capability"));
  auto stored_device = record["device"].as_object();
  EXPECT_EQ(stored_device["id"], device["id"]);
  EXPECT_EQ(stored_device["name"], "我的手机");
  EXPECT_TRUE(test_support::is_token(std::string(stored_device["credential"].as_string())));

  stores = items.stores();
  expect_refusal([&] { claim(offer, T0 + 1); }, "Pairing unavailable");  // replayed
  EXPECT_EQ(items.stores(), stores);
  // The replay must not have replaced the first device with a new one.
  EXPECT_EQ(stored_pairings()[id_of(offer)].as_object()["device"].as_object()["id"], device["id"]);
}

TEST_F(PairingsTest, ApproveNeedsTheClaimedKeyBeforeExpiry) {
  auto offer = pairings.begin_pairing(T0);
  auto id = id_of(offer);
  expect_refusal([&] { pairings.approve(id, PHONE_KEY, T0); }, "Pairing confirmation unavailable");  // offered
  claim(offer);
  std::string other(PHONE_KEY);
  // Changes the last digit from f to e, so a key that differs in one digit is already refused.
  other.back() = 'e';
  expect_refusal([&] { pairings.approve(id, other, T0); }, "Pairing confirmation unavailable");
  expect_refusal([&] { pairings.approve(id, PHONE_KEY, T0 + 120); }, "Pairing confirmation unavailable");
  expect_refusal([&] { pairings.approve("no-such-pairing", PHONE_KEY, T0); }, "Pairing confirmation unavailable");

  int stores = items.stores();
  auto device = pairings.approve(id, PHONE_KEY, T0 + 60);
  // Saving the device and the approved state apart could leave a device whose pairing still looks
  // open.
  EXPECT_EQ(items.stores() - stores, 1);  // device and records in one write
  auto identity = stored_identity();
  EXPECT_TRUE(json::equal(identity["devices"].as_object()[device["id"].as_string()], device));
  EXPECT_TRUE(device.contains("credential"));
  EXPECT_EQ(identity["pairings"].as_object()[id].as_object()["state"], "approved");
  // Approval works once; the state is no longer claimed, although the record has not expired yet.
  expect_refusal([&] { pairings.approve(id, PHONE_KEY, T0 + 61); }, "Pairing confirmation unavailable");
}

TEST_F(PairingsTest, RejectEndsOpenRecordsEvenAfterExpiry) {
  auto offered = pairings.begin_pairing(T0);
  auto claimed = pairings.begin_pairing(T0);
  auto approved = pairings.begin_pairing(T0);
  claim(claimed);
  claim(approved);
  pairings.approve(id_of(approved), PHONE_KEY, T0);

  // An approved pairing is ended by revoke, not by reject.
  expect_refusal([&] { pairings.reject(id_of(approved)); }, "Pairing unavailable");
  expect_refusal([&] { pairings.reject("no-such-pairing"); }, "Pairing unavailable");
  pairings.reject(id_of(offered));  // expired: the real clock is long past T0 + 120
  pairings.reject(id_of(claimed));
  expect_refusal([&] { pairings.reject(id_of(offered)); }, "Pairing unavailable");

  auto records = stored_pairings();
  for (const auto& id : {id_of(offered), id_of(claimed)}) {
    auto record = records[id].as_object();
    EXPECT_EQ(record["state"], "rejected");
    EXPECT_FALSE(record.contains("capability"));
    // Rejection also deletes the claimed device, and with it the credential made for it.
    EXPECT_FALSE(record.contains("device"));
  }
  expect_refusal([&] { claim(offered); }, "Pairing unavailable");
}

TEST_F(PairingsTest, RevokeMarksTheDevicesRecords) {
  auto offer = pairings.begin_pairing(T0);
  claim(offer);
  auto device = pairings.approve(id_of(offer), PHONE_KEY, T0);
  std::string device_id(device["id"].as_string());

  auto before = *items.peek(SERVICE_NAME, IDENTITY_ACCOUNT);
  auto pending_before = pairings.pending();
  expect_refusal([&] { pairings.revoke("no-such-device"); }, "Device unavailable");
  EXPECT_EQ(*items.peek(SERVICE_NAME, IDENTITY_ACCOUNT), before);
  // The refused revoke must leave the records in memory alone as well, not only the stored item.
  EXPECT_EQ(pairings.pending(), pending_before);

  // Works on three places of the record: the device is removed, its id joins the revoked list, and
  // the pairing that brought it in is marked.
  pairings.revoke(device_id);
  auto identity = stored_identity();
  EXPECT_FALSE(identity["devices"].as_object().contains(device_id));
  EXPECT_EQ(identity["revoked"], bj::value(bj::array{bj::value(device_id)}));
  EXPECT_EQ(identity["pairings"].as_object()[id_of(offer)].as_object()["state"], "revoked");
  EXPECT_TRUE(pairings.status(T0).empty());
  expect_refusal([&] { pairings.revoke(device_id); }, "Device unavailable");
}

TEST_F(PairingsTest, StatusListsOpenRecordsInCreationOrder) {
  auto a = pairings.begin_pairing(T0);
  auto b = pairings.begin_pairing(T0 + 1);
  auto c = pairings.begin_pairing(T0 + 2);
  auto d = pairings.begin_pairing(T0 + 3);
  claim(b, T0 + 1, "手机");
  pairings.reject(id_of(c));
  claim(d, T0 + 3);
  pairings.approve(id_of(d), PHONE_KEY, T0 + 3);

  auto status = pairings.status(T0 + 10);
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0], bj::value({{"id", id_of(a)},
                                  {"state", "offered"},
                                  {"expiresAt", T0 + 120},
                                  {"name", ""},
                                  {"fingerprint", ""},
                                  {"phoneReady", false},
                                  {"verified", false}}));
  EXPECT_EQ(status[1], bj::value({{"id", id_of(b)},
                                  {"state", "claimed"},
                                  {"expiresAt", T0 + 121},
                                  {"name", "手机"},
                                  {"fingerprint", PHONE_KEY},
                                  {"phoneReady", false},
                                  {"verified", false}}));

  // The relay peer's confirmation: written when it changes the record, once.
  int stores = items.stores();
  EXPECT_TRUE(pairings.confirm_ready(id_of(b)));
  EXPECT_FALSE(pairings.confirm_ready(id_of(b)));
  EXPECT_EQ(items.stores(), stores + 1);
  EXPECT_EQ(pairings.status(T0 + 10)[1].as_object()["phoneReady"], true);
  EXPECT_EQ(stored_pairings()[id_of(b)].as_object()["phoneReady"], true);

  auto later = pairings.status(T0 + 120);  // a has expired
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].as_object()["id"].as_string(), id_of(b));
  EXPECT_TRUE(pairings.status(T0 + 121).empty());
}

TEST_F(PairingsTest, RecordsSurviveARestart) {
  auto first = pairings.begin_pairing(T0);
  auto second = pairings.begin_pairing(T0 + 5);
  pairings.record_claim(id_of(second), capability_of(second), PHONE_KEY, "Phone", false, T0 + 5);

  DeviceStore store2(items, SERVICE_NAME);
  Pairings restarted_registry(store2, ORIGIN);
  SyncPairings restarted{io, restarted_registry};
  EXPECT_EQ(restarted.host_id(), pairings.host_id());
  EXPECT_EQ(restarted.pending(), pairings.pending());
  auto status = restarted.status(T0 + 6);
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].as_object()["id"].as_string(), id_of(first));
  EXPECT_EQ(status[1].as_object()["id"].as_string(), id_of(second));

  expect_refusal([&] { restarted.approve(id_of(second), PHONE_KEY, T0 + 125); }, "Pairing confirmation unavailable");
  auto device = restarted.approve(id_of(second), PHONE_KEY, T0 + 124);
  EXPECT_TRUE(stored_identity()["devices"].as_object().contains(device["id"].as_string()));
}

TEST_F(PairingsTest, StoreFailuresPassThroughAndLeaveTheStoredRecord) {
  auto offer = pairings.begin_pairing(T0);
  items.fail_stores();
  try {
    claim(offer);
    ADD_FAILURE() << "claim stored nothing yet succeeded";
  } catch (const Failure& f) {
    EXPECT_EQ(std::string(f.what()), "Keychain write not confirmed");
  }
  // The registry holds what the store holds: nothing of the failed claim.
  EXPECT_EQ(stored_pairings()[id_of(offer)].as_object()["state"], "offered");
  EXPECT_EQ(pairings.pending().at(id_of(offer)).as_object().at("state"), "offered");

  items.clear_faults();
  items.refuse_reads();
  EXPECT_THROW(pairings.begin_pairing(T0), Failure);
}

TEST_F(PairingsTest, UnreadableIdentityIsRefusedAtConstruction) {
  items.put(SERVICE_NAME, IDENTITY_ACCOUNT, "not base64!");
  DeviceStore store2(items, SERVICE_NAME);
  // Building the store above reads nothing; the Pairings constructor is the first to load the
  // identity, and the store's own message comes through unchanged.
  expect_refusal([&] { Pairings p(store2, ORIGIN); }, "Keychain identity is not valid base64");
}

// One claim from the relay peer: the claim, its recovery credential and the proof's mark in one write.
TEST_F(PairingsTest, RecordClaimStoresTheCredentialWithTheClaim) {
  auto offer = pairings.begin_pairing(T0);
  int stores = items.stores();
  auto credential = pairings.record_claim(id_of(offer), capability_of(offer), PHONE_KEY, "Phone", true, T0);
  EXPECT_EQ(items.stores(), stores + 1);
  EXPECT_TRUE(test_support::is_token(credential));
  auto record = stored_pairings()[id_of(offer)].as_object();
  EXPECT_EQ(record["state"], "claimed");
  EXPECT_EQ(record["recoveryCredential"], credential.c_str());
  EXPECT_EQ(record["verified"], true);
  EXPECT_TRUE(json::equal(pairings.pending().at(id_of(offer)), record));
  expect_refusal([&] { pairings.record_claim(id_of(offer), capability_of(offer), PHONE_KEY, "Phone", true, T0); },
                 "Pairing unavailable");
}

// A store that holds its writes (a Keychain prompt): the registry keeps answering from what the store
// holds, the next change waits for the one before it, and a caller that stops waiting does not stop
// the write: the registry and the store agree once it is done, whichever comes first.
class SlowStorePairings : public ::testing::Test {
 protected:
  void SetUp() override {
    offer = pairings.begin_pairing(T0);
    pairings.claim(id(), std::string(offer.at("capability").as_string()), PHONE_KEY, "Phone", T0);
    gate.close();
  }
  void TearDown() override { gate.open(); }
  std::string id() const { return std::string(offer.at("pairingId").as_string()); }
  bj::object stored() const { return decode_identity_record(*items.peek(SERVICE_NAME, IDENTITY_ACCOUNT)); }
  // The registry holds exactly what the store holds.
  void expect_agreement() {
    auto record = stored();
    EXPECT_TRUE(json::equal(*registry.identity(), record));
    EXPECT_TRUE(json::equal(bj::value(registry.pending()), record.at("pairings")));
  }
  // Runs the loop until `done` or the store thread's work is over.
  void run_until(const bool& done) {
    for (int i = 0; i < 1000 && !done; ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(10));
    }
  }

  MemorySecretItems items;
  GatedSecretItems gate{items};
  asio::io_context io;
  DeviceStore store{gate, SERVICE_NAME};
  const bj::object created = store.ensure_identity();
  Pairings registry{store, ORIGIN};
  SyncPairings pairings{io, registry};
  bj::object offer;
};

TEST_F(SlowStorePairings, ReadsGoOnAndTheNextChangeWaitsForTheWrite) {
  testing::Cancellable approval(io, registry.approve(id(), PHONE_KEY, T0 + 1));
  io.restart();
  io.poll();
  ASSERT_TRUE(gate.wait_for_writer());
  testing::Cancellable rejection(io, registry.reject(id()));
  io.restart();
  io.poll();
  EXPECT_FALSE(approval.finished);
  EXPECT_FALSE(rejection.finished);
  // The registry answers at once, from the records as stored.
  EXPECT_EQ(registry.pending().at(id()).as_object().at("state"), "claimed");
  EXPECT_EQ(registry.status(T0 + 1).size(), 1u);

  gate.open();
  run_until(rejection.finished);
  ASSERT_TRUE(approval.finished);
  EXPECT_FALSE(approval.error);
  ASSERT_TRUE(rejection.finished);
  // Decided on the approval's result: an approved record is no longer open.
  test_support::expect_refusal([&] { std::rethrow_exception(rejection.error); }, "Pairing unavailable");
  EXPECT_EQ(registry.pending().at(id()).as_object().at("state"), "approved");
  expect_agreement();
}

TEST_F(SlowStorePairings, AWriteFinishingAfterItsCallerStoppedWaitingIsApplied) {
  testing::Cancellable approval(io, registry.approve(id(), PHONE_KEY, T0 + 1));
  io.restart();
  io.poll();
  ASSERT_TRUE(gate.wait_for_writer());
  io.restart();
  io.poll();
  approval.cancel();  // the console's bound ran out
  io.restart();
  io.poll();
  ASSERT_TRUE(approval.finished);
  EXPECT_TRUE(approval.error);
  EXPECT_EQ(registry.pending().at(id()).as_object().at("state"), "claimed");
  expect_agreement();

  gate.open();
  pairings.run(registry.settled());
  EXPECT_EQ(registry.pending().at(id()).as_object().at("state"), "approved");
  auto device = registry.pending().at(id()).as_object().at("device").as_object();
  EXPECT_TRUE(registry.identity()->at("devices").as_object().contains(device.at("id").as_string()));
  expect_agreement();
}

TEST_F(SlowStorePairings, AWriteFinishingBeforeTheBoundAnswersItsCaller) {
  testing::Cancellable approval(io, registry.approve(id(), PHONE_KEY, T0 + 1));
  io.restart();
  io.poll();
  ASSERT_TRUE(gate.wait_for_writer());
  gate.open();
  run_until(approval.finished);
  ASSERT_TRUE(approval.finished);
  EXPECT_FALSE(approval.error);
  approval.cancel();  // the bound after the answer changes nothing
  io.restart();
  io.poll();
  EXPECT_EQ(registry.pending().at(id()).as_object().at("state"), "approved");
  expect_agreement();
}

TEST_F(SlowStorePairings, AFailedWriteChangesNothing) {
  gate.open();
  items.fail_stores();
  EXPECT_THROW(pairings.approve(id(), PHONE_KEY, T0 + 1), Failure);
  EXPECT_EQ(registry.pending().at(id()).as_object().at("state"), "claimed");
  EXPECT_TRUE(registry.identity()->at("devices").as_object().empty());
  expect_agreement();
  items.clear_faults();
  pairings.approve(id(), PHONE_KEY, T0 + 1);
  expect_agreement();
}

}  // namespace
}  // namespace velmora
