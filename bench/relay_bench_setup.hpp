#pragma once
// What the relay benchmarks share: a relay certificate the host trusts, the host's relay stream
// settings, paired devices in the host's store, the relay "data" envelope and the resident-memory probe.

#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "identity/device_store.hpp"
#include "relay/noise.hpp"
#include "support/relay/test_certificate.hpp"

namespace relay_bench {

inline const std::string SERVICE_NAME = "bench.velmora.host-v2";

using Ws = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

inline std::string raw(const velmora::noise::Key& k) {
  return std::string(reinterpret_cast<const char*>(k.data()), k.size());
}

// A self-signed certificate for "localhost" and 127.0.0.1; the host trusts it through SSL_CERT_FILE.
using velmora::test_support::make_certificate;

// The same stream settings as the host's relay connection.
template <typename Stream>
void configure(Stream& ws) {
  ws.auto_fragment(false);
  ws.write_buffer_bytes(128 * 1024);
  ws.read_message_max(64 * 1024 * 1024);
  ws.text(true);
}

// A memory figure of this process from /proc/self/status, KiB (-1 when unknown).
inline long status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == ':')
      return std::stol(line.substr(field.size() + 1));
  return -1;
}

// Resident memory of this process, KiB (-1 when unknown).
inline long rss_kib() { return status_kib("VmRSS"); }

// Peak resident memory since the last reset_peak_rss(), KiB.
inline long peak_rss_kib() { return status_kib("VmHWM"); }
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Phones paired with the host: their keys and the device ids the host stored them under.
struct Devices {
  std::vector<velmora::noise::KeyPair> phones;
  std::vector<std::string> ids;
};

// Pairs `count` new phones ("device-<first>", ...) in `store`.
inline void pair_devices(velmora::DeviceStore& store, Devices& devices, int count) {
  for (int i = 0; i < count; ++i) {
    std::string id = "device-" + std::to_string(devices.ids.size());
    devices.phones.push_back(velmora::noise::KeyPair::generate());
    boost::json::object device;
    device["id"] = id;
    device["publicKey"] = velmora::to_hex(velmora::as_bytes(raw(devices.phones.back().public_key)));
    device["name"] = "Phone " + std::to_string(devices.ids.size());
    device["credential"] = "credential";
    store.save_device(device);
    devices.ids.push_back(id);
  }
}

// A relay "data" message carrying one Noise message of device session `id`.
inline std::string data_message(const std::string& id, std::string_view noise_message) {
  boost::json::object m;
  m["type"] = "data";
  m["id"] = id;
  m["data"] = velmora::base64_encode(noise_message);
  return velmora::json::write(m);
}

// A relay "open" message starting device session `id` for `device_id`.
inline std::string open_message(const std::string& id, const std::string& device_id) {
  boost::json::object open;
  open["type"] = "open";
  open["id"] = id;
  open["role"] = "device";
  open["deviceId"] = device_id;
  return velmora::json::write(open);
}

}  // namespace relay_bench
