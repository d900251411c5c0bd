#include "host/paired_devices.hpp"

#include "common/errors.hpp"
#include "host/control.hpp"

namespace velmora {

namespace bj = boost::json;

std::vector<PairedDevice> paired_devices(const HostPaths& paths) {
  auto status = control(paths.control_socket(), "status");
  std::vector<PairedDevice> out;
  const auto* list = status.if_contains("devices");
  if (!list || !list->is_array()) return out;
  for (const auto& item : list->as_array()) {
    const auto* entry = item.if_object();
    if (!entry) continue;
    PairedDevice d;
    if (const auto* id = entry->if_contains("id"); id && id->is_string()) d.id = std::string(id->get_string());
    if (const auto* name = entry->if_contains("name"); name && name->is_string()) d.name = std::string(name->get_string());
    const auto* verified = entry->if_contains("verified");
    d.verified = verified && verified->is_bool() && verified->get_bool();
    d.entry = *entry;
    out.push_back(std::move(d));
  }
  return out;
}

PairedDevice find_device(const std::vector<PairedDevice>& devices, const std::string& target) {
  for (const auto& d : devices)
    if (d.id == target) return d;
  std::vector<const PairedDevice*> named;
  for (const auto& d : devices)
    if (d.name == target) named.push_back(&d);
  if (named.empty()) throw Refusal("Device unavailable");
  if (named.size() > 1) {
    std::string ids;
    for (const auto* d : named) ids += (ids.empty() ? "" : "、") + d->id;
    throw Refusal("有多部手机名为「" + target + "」，请用编号指定：" + ids);
  }
  return *named.front();
}

}  // namespace velmora
