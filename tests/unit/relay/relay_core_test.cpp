// The relay runtime's decisions stepped with plain peers: no sockets, no timers.
#include "relay/relay_core.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace {

// What the table reads of a phone connection; the steps set it as the runtime's peers would change.
struct FakePeer {
  std::string id_;
  PeerRole role_;
  std::string device_;
  std::string pairing_;
  unsigned sequence_;
  bool ready_ = false;
  bool cancelled_ = false;

  const std::string& id() const { return id_; }
  PeerRole role() const { return role_; }
  std::string device_id() const { return role_ == PeerRole::device ? device_ : std::string(); }
  const std::string& pairing_id() const { return pairing_; }
  unsigned sequence() const { return sequence_; }
  bool ready() const { return ready_; }
  bool live() const { return ready_ && !cancelled_; }
  bool cancelled() const { return cancelled_; }
};

using Table = PeerTable<FakePeer>;

// One event and what the table decides. Opens carry the outcome the runtime then carries out.
struct Step {
  enum Kind { open, handshake_done, host_closed, relay_closed } kind;
  std::string id;
  PeerRole role = PeerRole::device;
  std::string device = "d1";
  std::string pairing;
  // For an open: the refusal (empty: admitted), the id it replaced, the unfinished sessions it ends.
  std::string refusal = "";
  bool replaced = false;
  std::vector<std::string> unfinished = {};
  std::size_t size = 0;  // table size after the step
};

// Runs the steps, carrying out the decisions as the runtime does (cancel what is replaced or ended).
class Stepper {
 public:
  void run(const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Step& s = steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + " id " + s.id);
      switch (s.kind) {
        case Step::open: {
          auto refusal = table.refusal(s.id, s.role);
          EXPECT_EQ(refusal ? std::string(*refusal) : std::string(), s.refusal);
          if (refusal) break;
          auto peer = std::make_shared<FakePeer>(FakePeer{s.id, s.role, s.device, s.pairing, ++sequence});
          all.push_back(peer);
          auto admitted = table.admit(peer);
          EXPECT_EQ(static_cast<bool>(admitted.replaced), s.replaced);
          if (admitted.replaced) admitted.replaced->cancelled_ = true;
          std::vector<std::string> ended;
          for (auto& older : admitted.unfinished) {
            older->cancelled_ = true;
            ended.push_back(older->id());
          }
          std::sort(ended.begin(), ended.end());
          EXPECT_EQ(ended, s.unfinished);
          break;
        }
        case Step::handshake_done:
          table.find(s.id)->ready_ = true;
          break;
        case Step::host_closed:
          table.find(s.id)->cancelled_ = true;
          break;
        case Step::relay_closed:
          if (auto peer = table.take(s.id)) peer->cancelled_ = true;
          break;
      }
      EXPECT_EQ(table.size(), s.size);
    }
  }
  Table table;
  unsigned sequence = 0;
  std::vector<std::shared_ptr<FakePeer>> all;
};

TEST(PeerTable, DeviceSessionsStepByStep) {
  using K = Step;
  Stepper stepper;
  stepper.run({
      // A device's second open replaces its first while that is still in its handshake.
      {K::open, "a", PeerRole::device, "d1", "", "", false, {}, 1},
      {K::open, "b", PeerRole::device, "d1", "", "", false, {"a"}, 1},
      // Once complete, a session goes on beside the device's next one.
      {K::handshake_done, "b", PeerRole::device, "d1", "", "", false, {}, 1},
      {K::open, "c", PeerRole::device, "d1", "", "", false, {}, 2},
      // Another device's unfinished session is left alone.
      {K::open, "x", PeerRole::device, "d2", "", "", false, {}, 3},
      {K::open, "d", PeerRole::device, "d1", "", "", false, {"c"}, 3},
      // A pairing open names no device: it ends no device session, nor does a device end it.
      {K::open, "p", PeerRole::pairing, "d1", "pair-1", "", false, {}, 4},
      {K::open, "e", PeerRole::device, "d1", "", "", false, {"d"}, 4},
      // A reused id: the earlier connection is replaced (and cancelled), not counted as a second.
      {K::open, "x", PeerRole::device, "d2", "", "", true, {}, 4},
      // A session the host closed stays for its late data until the relay confirms; it is not
      // "unfinished" any more.
      {K::host_closed, "e", PeerRole::device, "d1", "", "", false, {}, 4},
      {K::open, "f", PeerRole::device, "d1", "", "", false, {}, 5},
      {K::relay_closed, "e", PeerRole::device, "d1", "", "", false, {}, 4},
      {K::relay_closed, "e", PeerRole::device, "d1", "", "", false, {}, 4},
  });
  // Every ended session was cancelled by the runtime's part; the live ones were not.
  for (const auto& peer : stepper.all) {
    SCOPED_TRACE(peer->id() + " #" + std::to_string(peer->sequence()));
    bool kept = stepper.table.find(peer->id()) == peer;
    EXPECT_EQ(peer->cancelled(), !kept);
  }
}

TEST(PeerTable, CapsCountOnlyLiveUnfinishedConnections) {
  Stepper stepper;
  std::vector<Step> steps;
  // Sixteen pairing connections fill the pairing cap; the next is refused.
  for (int i = 0; i < 16; ++i)
    steps.push_back({Step::open, "p" + std::to_string(i), PeerRole::pairing, "", "pair", "", false, {},
                     static_cast<std::size_t>(i + 1)});
  steps.push_back(
      {Step::open, "p-extra", PeerRole::pairing, "", "pair", "Too many pairing connections", false, {}, 16});
  // One the relay closed and one the host closed no longer count; a reused id does not count twice.
  steps.push_back({Step::relay_closed, "p0", PeerRole::pairing, "", "", "", false, {}, 15});
  steps.push_back({Step::host_closed, "p1", PeerRole::pairing, "", "", "", false, {}, 15});
  steps.push_back({Step::open, "p2", PeerRole::pairing, "", "pair", "", true, {}, 15});
  steps.push_back({Step::open, "p-next", PeerRole::pairing, "", "pair", "", false, {}, 16});
  steps.push_back({Step::open, "p-after", PeerRole::pairing, "", "pair", "", false, {}, 17});
  steps.push_back({Step::open, "p-over", PeerRole::pairing, "", "pair", "Too many pairing connections", false, {}, 17});
  // Device opens fill the handshake cap: 16 pairing ones wait, so 16 more devices may.
  for (int i = 0; i < 16; ++i)
    steps.push_back({Step::open, "d" + std::to_string(i), PeerRole::device, "dev" + std::to_string(i), "", "", false,
                     {}, static_cast<std::size_t>(18 + i)});
  steps.push_back({Step::open, "d-over", PeerRole::device, "dev-over", "", "Too many connections in their handshake",
                   false, {}, 33});
  // A completed handshake frees a place; a reused id may always come in.
  steps.push_back({Step::handshake_done, "d0", PeerRole::device, "", "", "", false, {}, 33});
  steps.push_back({Step::open, "d-in", PeerRole::device, "dev-in", "", "", false, {}, 34});
  steps.push_back({Step::open, "d-more", PeerRole::device, "dev-more", "", "Too many connections in their handshake",
                   false, {}, 34});
  steps.push_back({Step::open, "d5", PeerRole::device, "dev5", "", "", true, {}, 34});
  stepper.run(steps);
}

TEST(PeerTable, ClosedConnectionsTheRelayNeverConfirmsAreCappedNewestKept) {
  // With and without a live connection beside them: live ones are never pruned.
  for (bool with_live : {false, true}) {
    SCOPED_TRACE(with_live ? "beside a live connection" : "alone");
    Stepper stepper;
    std::size_t live = with_live ? 1 : 0;
    if (with_live)
      stepper.run({{Step::open, "live", PeerRole::device, "dev-live", "", "", false, {}, 1},
                   {Step::handshake_done, "live", PeerRole::device, "", "", "", false, {}, 1}});
    const std::size_t opens = 2 * Table::CLOSED_PEERS + 5;
    std::size_t closed = 0;  // closed connections in the table, as the cap should keep them
    for (std::size_t i = 0; i < opens; ++i) {
      std::string id = "c" + std::to_string(i);
      std::string device = "dev" + std::to_string(i);
      // At CLOSED_PEERS closed ones, the next open drops the oldest down to half.
      if (closed >= Table::CLOSED_PEERS) closed = Table::CLOSED_PEERS / 2;
      stepper.run({{Step::open, id, PeerRole::device, device, "", "", false, {}, live + closed + 1},
                   {Step::host_closed, id, PeerRole::device, device, "", "", false, {}, live + closed + 1}});
      ++closed;
      EXPECT_LE(stepper.table.size(), live + Table::CLOSED_PEERS);
    }
    // The newest are kept (their late data is still answered), the oldest went.
    for (std::size_t i = 0; i < opens; ++i)
      EXPECT_EQ(static_cast<bool>(stepper.table.find("c" + std::to_string(i))), i + closed >= opens) << i;
    EXPECT_EQ(static_cast<bool>(stepper.table.find("live")), with_live);
  }
}

TEST(PeerTable, LookupsForTheConsoleActions) {
  Stepper stepper;
  stepper.run({
      {Step::open, "old", PeerRole::pairing, "", "pair-1", "", false, {}, 1},
      {Step::handshake_done, "old", PeerRole::pairing, "", "", "", false, {}, 1},
      {Step::open, "new", PeerRole::pairing, "", "pair-1", "", false, {}, 2},
      {Step::open, "other", PeerRole::pairing, "", "pair-2", "", false, {}, 3},
      {Step::handshake_done, "other", PeerRole::pairing, "", "", "", false, {}, 3},
      {Step::open, "dev-a", PeerRole::device, "d1", "", "", false, {}, 4},
      {Step::handshake_done, "dev-a", PeerRole::device, "", "", "", false, {}, 4},
      {Step::open, "dev-b", PeerRole::device, "d1", "", "", false, {}, 5},
  });
  auto& table = stepper.table;
  // Approval takes the newest live connection of the pairing: "new" is not ready yet.
  EXPECT_EQ(table.newest_live("pair-1")->id(), "old");
  stepper.run({{Step::handshake_done, "new", PeerRole::pairing, "", "", "", false, {}, 5}});
  EXPECT_EQ(table.newest_live("pair-1")->id(), "new");
  stepper.run({{Step::host_closed, "new", PeerRole::pairing, "", "", "", false, {}, 5}});
  EXPECT_EQ(table.newest_live("pair-1")->id(), "old");
  EXPECT_FALSE(table.newest_live("pair-3"));
  // A revocation reaches every session of the device, never a pairing's.
  std::vector<std::string> sessions;
  for (const auto& peer : table.of_device("d1")) sessions.push_back(peer->id());
  std::sort(sessions.begin(), sessions.end());
  EXPECT_EQ(sessions, (std::vector<std::string>{"dev-a", "dev-b"}));
  // Closing every peer goes in the order the relay opened them; a forgotten peer leaves only if it is
  // still the one under its id.
  std::vector<std::string> order;
  for (const auto& peer : table.in_order()) order.push_back(peer->id());
  EXPECT_EQ(order, (std::vector<std::string>{"old", "new", "other", "dev-a", "dev-b"}));
  auto stale = table.find("other");
  stepper.run({{Step::open, "other", PeerRole::pairing, "", "pair-2", "", true, {}, 5}});
  table.forget(*stale);
  EXPECT_NE(table.find("other"), stale);
  EXPECT_TRUE(table.find("other"));
  table.forget(*table.find("other"));
  EXPECT_FALSE(table.find("other"));
  EXPECT_EQ(table.take_all().size(), 4u);
  EXPECT_EQ(table.size(), 0u);
}

TEST(PeerRoles, WireNamesAndUnknownRoles) {
  EXPECT_EQ(peer_role_from_wire("pairing"), PeerRole::pairing);
  EXPECT_EQ(peer_role_from_wire("device"), PeerRole::device);
  // "approved" is the host's own state, never a role the relay may open with.
  for (const char* name : {"approved", "", "Device", "pairing ", "host"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(peer_role_from_wire(name), PeerRole::unknown);
  }
}

// Waiters for the relay's replies, stepped: each step adds, answers, removes or ends.
TEST(ReplyWaiters, RepliesAnswerTheNewestRequestOfTheirTypeAndKey) {
  struct W {
    std::string name;
  };
  ReplyWaiters<W> waiters;
  auto offer = std::make_shared<W>(W{"offer"});
  auto offer_again = std::make_shared<W>(W{"offer-again"});
  auto authorize = std::make_shared<W>(W{"authorize"});
  struct Case {
    const char* type;
    const char* key;
    const char* answered;  // null: nobody
  };
  auto check = [&](std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.type) + "/" + c.key);
      auto w = waiters.answered(c.type, c.key);
      EXPECT_EQ(w ? w->name : std::string("(nobody)"), c.answered ? c.answered : "(nobody)");
    }
  };
  waiters.add({"offered", "pair-1"}, offer);
  waiters.add({"authorized", "conn-1"}, authorize);
  check({{"offered", "pair-1", "offer"},
         {"offered", "pair-2", nullptr},
         {"authorized", "pair-1", nullptr},
         {"authorized", "conn-1", "authorize"},
         {"revoked", "conn-1", nullptr}});
  // A second request for the same key takes the place; the first one's end leaves it there.
  waiters.add({"offered", "pair-1"}, offer_again);
  check({{"offered", "pair-1", "offer-again"}});
  waiters.remove({"offered", "pair-1"}, offer);
  check({{"offered", "pair-1", "offer-again"}});
  waiters.remove({"offered", "pair-1"}, offer_again);
  check({{"offered", "pair-1", nullptr}, {"authorized", "conn-1", "authorize"}});
  // The connection's end takes every waiter still there, to be failed.
  auto ended = waiters.take_all();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0], authorize);
  check({{"authorized", "conn-1", nullptr}});
  EXPECT_EQ(waiters.size(), 0u);
}

}  // namespace
}  // namespace velmora
