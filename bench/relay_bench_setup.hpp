#pragma once
// What the relay benchmarks share: a relay certificate the host trusts, the host's relay stream
// settings, paired devices in the host's store, the relay "data" envelope and the resident-memory probe.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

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

namespace relay_bench {

inline const std::string SERVICE_NAME = "bench.velmora.host-v2";

using Ws = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

inline std::string raw(const velmora::noise::Key& k) {
  return std::string(reinterpret_cast<const char*>(k.data()), k.size());
}

// A self-signed P-256 certificate for "localhost" and 127.0.0.1, valid for a day, as PEM files. The host
// trusts it when SSL_CERT_FILE names `cert_file`.
inline void make_certificate(const std::string& cert_file, const std::string& key_file, long serial) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  const std::pair<int, const char*> extensions[] = {{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                                                     {NID_basic_constraints, "critical,CA:TRUE"},
                                                     {NID_ext_key_usage, "serverAuth"}};
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  bool written = false;
  if (FILE* f = std::fopen(cert_file.c_str(), "w")) {
    written = PEM_write_X509(f, cert) == 1;
    written = std::fclose(f) == 0 && written;
  }
  if (written) {
    written = false;
    if (FILE* f = std::fopen(key_file.c_str(), "w")) {
      written = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
      written = std::fclose(f) == 0 && written;
    }
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!written) throw std::runtime_error("cannot write the relay certificate to " + cert_file);
}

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
