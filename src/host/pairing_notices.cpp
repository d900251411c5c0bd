#include "host/pairing_notices.hpp"

#include <boost/asio/post.hpp>
#include <iostream>

#include "common/json_members.hpp"
#include "platform/notifications.hpp"

namespace velmora {

namespace asio = boost::asio;
namespace bj = boost::json;

PairingNotices::PairingNotices(asio::any_io_executor workers, Show show)
    : workers_(std::move(workers)), show_(std::move(show)) {}

PairingNotices::PairingNotices(asio::any_io_executor workers) : PairingNotices(std::move(workers), show_notification) {}

void PairingNotices::known(const bj::object& pending) { note(pending, false); }

void PairingNotices::changed(const bj::object& pending) { note(pending, true); }

void PairingNotices::note(const bj::object& pending, bool show) {
  std::set<std::pair<std::string, std::string>> now;
  for (const auto& kv : pending) {
    const bj::object* record = kv.value().if_object();
    if (!record) continue;
    std::string state = json::string_or_empty(*record, "state");
    if (state != "claimed" && state != "approved") continue;
    std::pair<std::string, std::string> key{std::string(kv.key()), state};
    now.insert(key);
    if (!show || told_.contains(key)) continue;
    const bj::value* device = record->if_contains("device");
    std::string name = device && device->is_object() ? json::string_or_empty(device->get_object(), "name") : "";
    const bj::value* verified = record->if_contains("verified");
    bool proved = verified && verified->is_bool() && verified->get_bool();
    std::string title = "「" + name + (state == "claimed" ? "」请求配对，请在控制台中确认" : "」已完成配对");
    std::string body = proved ? QR_SECRET_PROVED : QR_SECRET_NOT_PROVED;
    asio::post(workers_, [show = show_, title = std::move(title), body = std::move(body)] {
      try {
        show(title, body);
      } catch (const std::exception& e) {
        std::cerr << "pairing: " << e.what() << std::endl;
      }
    });
  }
  // A record seen once in a state stays told while the registry lists it.
  for (const auto& key : told_)
    if (pending.contains(key.first)) now.insert(key);
  told_ = std::move(now);
}

}  // namespace velmora
