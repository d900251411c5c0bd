#include "files/lan_tickets.hpp"

namespace velmora {

bool LanTickets::valid(const std::string& ticket, double now) const {
  auto it = table_.find(ticket);
  return it != table_.end() && now < it->second.expiry;
}

std::optional<LanTicket> LanTickets::take(const std::string& ticket) {
  auto it = table_.find(ticket);
  if (it == table_.end()) return std::nullopt;
  LanTicket t = std::move(it->second);
  table_.erase(it);
  return t;
}

std::optional<double> LanTickets::next_expiry(double now) {
  std::erase_if(table_, [&](const auto& kv) { return now >= kv.second.expiry; });
  std::optional<double> next;
  for (const auto& [key, t] : table_)
    if (!next || t.expiry < *next) next = t.expiry;
  return next;
}

void LanTickets::revoke(const std::string& owner, double now) {
  std::erase_if(table_, [&](const auto& kv) { return kv.second.owner == owner || now >= kv.second.expiry; });
}

}  // namespace velmora
