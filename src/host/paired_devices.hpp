#pragma once
// The paired devices in the running service's status record, for the terminal's commands.
#include <boost/json/object.hpp>
#include <string>
#include <vector>

#include "paths/host_paths.hpp"

namespace velmora {

struct PairedDevice {
  std::string id;
  std::string name;
  bool verified = false;      // proved the pairing QR code's secret when it claimed the offer
  boost::json::object entry;  // the whole status entry (last contact, when the service keeps it)
};

// Asks the service for its status; the no-service failures pass through.
std::vector<PairedDevice> paired_devices(const HostPaths& paths);

// The one device whose id is `target`, else the one whose name is `target`. Refusals: "Device
// unavailable" when none matches; a list of ids when several devices have that name.
PairedDevice find_device(const std::vector<PairedDevice>& devices, const std::string& target);

}  // namespace velmora
