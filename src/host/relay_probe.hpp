#pragma once
// The doctor's look at the relay, one step at a time: name resolution, TCP connect, TLS handshake
// (chain and expiry) and the WebSocket upgrade. The upgrade is sent without the host's credential, so
// the relay answers it (normally 401) without taking the service's own connection away.
#include <chrono>
#include <string>
#include <vector>

#include "host/doctor.hpp"
#include "relay/relay_connection.hpp"

namespace velmora {

// The four steps, in order; a failed step leaves the later ones skipped. Each is bounded by
// min(`step`, what is left until `deadline`). `target` is the upgrade's request target.
std::vector<DoctorCheck> probe_relay(const RelayAddress& address, const std::string& target,
                                     std::chrono::steady_clock::duration step,
                                     std::chrono::steady_clock::time_point deadline);

}  // namespace velmora
