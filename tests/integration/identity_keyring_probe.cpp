// Drives the device store and the pairing registry against the system's secret store, one step per
// process, so that secret_service_test.sh can show what a new process sees.
//
//   identity_keyring_probe populate SERVICE      identity, devices and pairing records; prints the state
//   identity_keyring_probe show SERVICE          prints the state as a new process reads it
//   identity_keyring_probe approve SERVICE       approves the claimed record (records survive a restart)
//   identity_keyring_probe reread SERVICE        prints the host id, waits for a line on standard input,
//                                                then reads and prints it again (the store restarts between)
//   identity_keyring_probe unavailable SERVICE   exits 0 when the start's ensure_identity() fails with the
//                                                keychain failure
//   identity_keyring_probe vanish SERVICE        makes the identity, prints its host id, waits for a line on
//                                                standard input (the item is deleted meanwhile), then exits
//                                                0 when every read and write fails as unavailable
//   identity_keyring_probe bench SERVICE         prints the time of identity() and of one confirmed write
//
// The state printed is one line of compact JSON: {"identity": ..., "status": ..., "pending": ...}.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "identity/device_store.hpp"
#include "identity/pairing.hpp"

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace velmora;

namespace {

// Runs one of the registry's changes to its end: it writes on the registry's store thread and applies
// what the store confirmed on this loop.
template <typename T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

void run(asio::awaitable<void> op) {
  run([](asio::awaitable<void> op) -> asio::awaitable<int> {
    co_await std::move(op);
    co_return 0;
  }(std::move(op)));
}

const std::string ORIGIN = "https://relay.example/";
constexpr double NOW = 4102444800.125;  // records stay unexpired whenever the test runs

std::string phone_key(int i) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064x", i + 1);
  return buf;
}

std::string state(DeviceStore& store) {
  Pairings pairings(store, ORIGIN);
  bj::object out;
  out["identity"] = store.identity();
  out["status"] = pairings.status(NOW);
  out["pending"] = pairings.pending();
  return json::compact_ascii(out);
}

int populate(DeviceStore& store) {
  store.ensure_identity();
  Pairings pairings(store, ORIGIN);
  // Approved devices with long Chinese names, one of them revoked later.
  std::vector<std::string> approved;
  for (int i = 0; i < 4; ++i) {
    auto offer = run(pairings.begin_pairing(NOW));
    std::string id(offer["pairingId"].as_string());
    std::string name = "张伟的工作手机（办公室）第" + std::to_string(i) + "台 \xF0\x9F\x93\xB1";
    run(pairings.claim(id, std::string(offer["capability"].as_string()), phone_key(i), bj::value(name), NOW));
    approved.push_back(std::string(run(pairings.approve(id, phone_key(i), NOW))["id"].as_string()));
  }
  run(pairings.revoke(approved[1]));
  // Open records: one offered, one claimed (with its recovery credential) and ready, one rejected.
  run(pairings.begin_pairing(NOW));
  auto claimed = run(pairings.begin_pairing(NOW));
  std::string claimed_id(claimed["pairingId"].as_string());
  run(pairings.record_claim(claimed_id, std::string(claimed["capability"].as_string()), phone_key(10),
                            bj::value("李娜的平板"), false, NOW));
  run(pairings.confirm_ready(claimed_id));
  auto rejected = run(pairings.begin_pairing(NOW));
  run(pairings.reject(std::string(rejected["pairingId"].as_string())));
  // More devices, so the item is far over 4096 bytes.
  for (int i = 0; i < 24; ++i) {
    store.save_device({{"id", "device-" + std::to_string(i)},
                       {"publicKey", phone_key(100 + i)},
                       {"name", "测试设备・第" + std::to_string(i) + "号（用于验证长记录）"},
                       {"credential", "credential-" + std::to_string(i)}});
  }
  auto size = encode_identity_record(store.identity()).size();
  std::cerr << "identity item: " << size << " bytes\n";
  if (size <= 4096) return 1;
  std::cout << state(store) << "\n";
  return 0;
}

int approve(DeviceStore& store) {
  Pairings pairings(store, ORIGIN);
  std::string id, key;
  for (const auto& kv : pairings.pending()) {
    const auto& record = kv.value().as_object();
    if (record.at("state") == "claimed") {
      id = kv.key();
      key = record.at("device").at("publicKey").as_string();
    }
  }
  if (id.empty()) {
    std::cerr << "no claimed record\n";
    return 1;
  }
  auto device = run(pairings.approve(id, key, NOW));
  if (!store.identity()["devices"].as_object().contains(device["id"].as_string())) return 1;
  std::cout << state(store) << "\n";
  return 0;
}

int reread(DeviceStore& store) {
  std::cout << store.identity()["hostId"].as_string().c_str() << std::endl;
  std::string line;
  std::getline(std::cin, line);
  std::cout << store.identity()["hostId"].as_string().c_str() << std::endl;
  return 0;
}

// True when `op` fails with the keychain failure "Keychain identity unavailable".
template <typename F>
bool fails_unavailable(const char* what, F op) {
  try {
    op();
    std::cerr << what << " succeeded\n";
  } catch (const Failure& f) {
    if (f.kind() == FailureKind::keychain && std::string(f.what()) == KEYCHAIN_UNAVAILABLE) return true;
    std::cerr << what << ": failure " << f.kind() << ": " << f.what() << "\n";
  }
  return false;
}

int unavailable(DeviceStore& store) {
  return fails_unavailable("ensure_identity()", [&] { store.ensure_identity(); }) ? 0 : 1;
}

int vanish(DeviceStore& store) {
  auto identity = store.ensure_identity();
  Pairings pairings(store, ORIGIN);
  std::cout << identity["hostId"].as_string().c_str() << std::endl;
  std::string line;
  std::getline(std::cin, line);
  bool all = fails_unavailable("identity()", [&] { store.identity(); });
  all = fails_unavailable("begin_pairing()", [&] { run(pairings.begin_pairing(NOW)); }) && all;
  all = fails_unavailable("save_device()", [&] {
    store.save_device({{"id", "device-0"}, {"publicKey", phone_key(0)}, {"name", "phone"}, {"credential", "c"}});
  }) && all;
  return all ? 0 : 1;
}

double milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double m : ms) sum += m;
  std::printf("%-46s median %7.2f ms  mean %7.2f ms  min %7.2f ms  max %7.2f ms  (n=%zu)\n", what,
              ms[ms.size() / 2], sum / ms.size(), ms.front(), ms.back(), ms.size());
}

int bench(DeviceStore& store) {
  auto record = store.identity();
  std::printf("identity item of %zu bytes\n", encode_identity_record(record).size());
  std::vector<double> reads, writes;
  for (int i = 0; i < 40; ++i) {
    auto start = std::chrono::steady_clock::now();
    store.identity();
    reads.push_back(milliseconds_since(start));
  }
  bj::object device = record["devices"].as_object().begin()->value().as_object();
  for (int i = 0; i < 20; ++i) {
    device["name"] = "基准测试 " + std::to_string(i);
    auto start = std::chrono::steady_clock::now();
    store.save_device(device);  // read, store (find + replace), confirming read
    writes.push_back(milliseconds_since(start));
  }
  report("identity() (one find):", reads);
  report("confirmed write (three finds and one store):", writes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: identity_keyring_probe populate|show|approve|reread|unavailable|vanish|bench SERVICE\n";
    return 2;
  }
  std::string command = argv[1];
  DeviceStore store(system_secret_items(), argv[2]);
  try {
    if (command == "populate") return populate(store);
    if (command == "show") {
      std::cout << state(store) << "\n";
      return 0;
    }
    if (command == "approve") return approve(store);
    if (command == "reread") return reread(store);
    if (command == "unavailable") return unavailable(store);
    if (command == "vanish") return vanish(store);
    if (command == "bench") return bench(store);
  } catch (const std::exception& e) {
    std::cerr << command << ": " << e.what() << "\n";
    return 1;
  }
  std::cerr << "unknown command " << command << "\n";
  return 2;
}
