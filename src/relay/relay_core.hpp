#pragma once
// The relay runtime's decisions without its I/O: which phone connections the relay may open, which
// earlier ones a new one ends, which closed ones go, which control request a reply answers. The
// runtime carries them out (sends, cancellations, timers); tests step them with plain values.
#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora {

// A phone connection's part: the relay's "open" names pairing or device; approved is the host's own
// word for a pairing that ended in an approval (its session is over); anything else is unknown.
enum class PeerRole { pairing, device, approved, unknown };
PeerRole peer_role_from_wire(std::string_view role);

// The phone connections of one relay connection, by connection id. P provides id(), role(),
// device_id(), pairing_id(), sequence() (later opens have larger ones), ready() (handshake complete),
// live() (ready and not cancelled) and cancelled().
template <typename P>
class PeerTable {
 public:
  using Ptr = std::shared_ptr<P>;
  static constexpr std::size_t PAIRING_PEERS = 16;  // open pairing connections at once
  // Connections whose handshake is not complete, at once: the relay opens them at will, and each holds
  // handshake state until its deadline.
  static constexpr std::size_t HANDSHAKING_PEERS = 32;
  // Closed connections kept for their late data until the relay confirms the close.
  static constexpr std::size_t CLOSED_PEERS = 64;

  // What an admitted open ends: `replaced` held the same id (cancel it); `unfinished` are the device's
  // earlier sessions still in their handshake, already out of the table (cancel them, close them at
  // the relay).
  struct Admitted {
    Ptr replaced;
    std::vector<Ptr> unfinished;
  };

  // Why an open of `id` in `role` is refused before any handshake work; none when it may go on. A
  // reused id does not count against the caps: the connection it names is over.
  std::optional<std::string_view> refusal(const std::string& id, PeerRole role) const {
    auto counts = [&](auto&& which) {
      return static_cast<std::size_t>(std::count_if(peers_.begin(), peers_.end(), [&](const auto& entry) {
        return entry.first != id && !entry.second->cancelled() && which(*entry.second);
      }));
    };
    if (role == PeerRole::pairing && counts([](const P& p) { return p.role() == PeerRole::pairing; }) >= PAIRING_PEERS)
      return "Too many pairing connections";
    if (counts([](const P& p) { return !p.ready(); }) >= HANDSHAKING_PEERS)
      return "Too many connections in their handshake";
    return std::nullopt;
  }

  // Takes in a peer the relay opened.
  Admitted admit(Ptr peer) {
    Admitted out;
    prune_closed();
    auto [it, added] = peers_.try_emplace(peer->id(), peer);
    if (!added) out.replaced = std::exchange(it->second, peer);
    if (peer->role() != PeerRole::device) return out;
    // A device's sessions that completed their handshake go on beside the newest.
    for (const auto& [id, other] : peers_)
      if (other != peer && !other->cancelled() && !other->ready() && other->role() == PeerRole::device &&
          other->device_id() == peer->device_id())
        out.unfinished.push_back(other);
    for (const auto& other : out.unfinished) forget(*other);
    return out;
  }

  Ptr find(const std::string& id) const {
    auto it = peers_.find(id);
    return it == peers_.end() ? nullptr : it->second;
  }

  // The relay closed `id`: the peer taken out, if any.
  Ptr take(const std::string& id) {
    auto it = peers_.find(id);
    if (it == peers_.end()) return nullptr;
    auto peer = std::move(it->second);
    peers_.erase(it);
    return peer;
  }

  // A peer that is ending leaves, unless another took its id meanwhile.
  void forget(const P& peer) {
    if (auto it = peers_.find(peer.id()); it != peers_.end() && it->second.get() == &peer) peers_.erase(it);
  }

  // Every peer, in the order the relay opened them.
  std::vector<Ptr> in_order() const {
    std::vector<Ptr> all;
    all.reserve(peers_.size());
    for (const auto& entry : peers_) all.push_back(entry.second);
    std::sort(all.begin(), all.end(), [](const Ptr& a, const Ptr& b) { return a->sequence() < b->sequence(); });
    return all;
  }

  // The connection ended: the table empties; the peers taken, in the order the relay opened them.
  std::vector<Ptr> take_all() {
    auto all = in_order();
    peers_.clear();
    return all;
  }

  // The newest live peer of a pairing: a cancelled one may still sit beside the resumed connection.
  Ptr newest_live(std::string_view pairing_id) const {
    Ptr best;
    for (const auto& [id, peer] : peers_)
      if (peer->pairing_id() == pairing_id && peer->live() && (!best || peer->sequence() > best->sequence()))
        best = peer;
    return best;
  }

  // The sessions of a device (to cancel at its revocation).
  std::vector<Ptr> of_device(std::string_view device_id) const {
    std::vector<Ptr> out;
    for (const auto& [id, peer] : peers_)
      if (peer->device_id() == device_id) out.push_back(peer);
    return out;
  }

  std::size_t size() const { return peers_.size(); }

 private:
  // A closed peer stays until the relay confirms the close, so that its late data is answered; a relay
  // that never confirms must not grow the table: at CLOSED_PEERS the oldest go, down to half.
  void prune_closed() {
    std::vector<Ptr> closed;
    for (const auto& [id, peer] : peers_)
      if (peer->cancelled()) closed.push_back(peer);
    if (closed.size() < CLOSED_PEERS) return;
    std::sort(closed.begin(), closed.end(), [](const Ptr& a, const Ptr& b) { return a->sequence() < b->sequence(); });
    for (std::size_t i = 0; i + CLOSED_PEERS / 2 < closed.size(); ++i) forget(*closed[i]);
  }

  std::unordered_map<std::string, Ptr> peers_;
};

// Control requests waiting for the relay's reply, by reply type and key.
template <typename W>
class ReplyWaiters {
 public:
  using Key = std::pair<std::string, std::string>;  // reply type, key

  // A later request for the same key takes the place: a reply answers the newest only.
  void add(Key key, std::shared_ptr<W> waiter) { waiters_[std::move(key)] = std::move(waiter); }

  // Whom the reply (type, key) answers; none for a reply nobody waits for.
  std::shared_ptr<W> answered(const std::string& type, const std::string& key) const {
    auto it = waiters_.find(Key{type, key});
    return it == waiters_.end() ? nullptr : it->second;
  }

  // A request ended: its own entry goes; a newer one that replaced it keeps its place.
  void remove(const Key& key, const std::shared_ptr<W>& waiter) {
    auto it = waiters_.find(key);
    if (it != waiters_.end() && it->second == waiter) waiters_.erase(it);
  }

  // The connection ended: every waiter taken, to be failed.
  std::vector<std::shared_ptr<W>> take_all() {
    std::vector<std::shared_ptr<W>> all;
    for (auto& entry : waiters_) all.push_back(std::move(entry.second));
    waiters_.clear();
    return all;
  }

  std::size_t size() const { return waiters_.size(); }

 private:
  std::map<Key, std::shared_ptr<W>> waiters_;
};

}  // namespace velmora
