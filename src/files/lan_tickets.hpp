#pragma once
// The LAN transfer server's one-use tickets: each names an open download's file, its owner (the
// download) and when it expires. No I/O and no clock of its own: the caller gives the time, so that
// the server decides on its settings' clock. Loop only, like the server.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/shared_file.hpp"

namespace velmora {

struct LanTicket {
  std::string owner;
  std::shared_ptr<SharedFile> file;
  Fingerprint print;  // of the file when the download opened it
  std::int64_t size = 0;
  double expiry = 0;  // monotonic seconds
};

class LanTickets {
 public:
  void add(std::string ticket, LanTicket entry) { table_[std::move(ticket)] = std::move(entry); }
  void erase(const std::string& ticket) { table_.erase(ticket); }
  void clear() { table_.clear(); }
  std::size_t size() const { return table_.size(); }

  // Known and not expired at `now`.
  bool valid(const std::string& ticket, double now) const;
  // Looks up and removes in one step: a ticket serves one connection only.
  std::optional<LanTicket> take(const std::string& ticket);
  // Drops the expired tickets and gives the earliest expiry of the rest; none when no ticket is live.
  std::optional<double> next_expiry(double now);
  // Removes every ticket of `owner`, and every ticket expired at `now` whatever its owner.
  void revoke(const std::string& owner, double now);

 private:
  std::map<std::string, LanTicket> table_;
};

}  // namespace velmora
