#pragma once
// The doctor's look at the relay, one step at a time: name resolution, TCP connect, TLS handshake
// (chain and expiry) and the WebSocket upgrade. The upgrade is sent without the host's credential, so
// the relay answers it (normally 401) without taking the service's own connection away.
#include <chrono>
#include <string>
#include <vector>

#include "host/doctor.hpp"

namespace velmora {

struct RelayAddress {
  std::string host;       // name or address, for resolution, SNI and the certificate check
  std::string port;
  bool host_is_ip = false;
  std::string authority;  // host[:port] for the Host header
};

// The relay origin as the runtime accepts it: an https URL without path, query, fragment or user.
// Refusals "Invalid relay origin", "TLS relay required".
RelayAddress relay_address(const std::string& origin);

// The four steps, in order; a failed step leaves the later ones skipped. Each is bounded by
// min(`step`, what is left until `deadline`). `target` is the upgrade's request target.
std::vector<DoctorCheck> probe_relay(const RelayAddress& address, const std::string& target,
                                     std::chrono::steady_clock::duration step,
                                     std::chrono::steady_clock::time_point deadline);

}  // namespace velmora
