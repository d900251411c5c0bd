#pragma once
// Finding and confirming the one desktop app server the host may serve the phone from. Discovery
// changes nothing: it looks at two socket paths, checks the shared server's owner marker, and probes
// each candidate with read-only calls.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/system.hpp"

namespace velmora {

struct Endpoint {
  std::filesystem::path socket_path;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct ProbeResult {
  Endpoint endpoint;
  std::string version;                   // the server's userAgent; "" on failure
  std::set<std::string> loaded_thread_ids;
  std::optional<std::string> error;      // short kind name on failure; marks the result as failed
};

// Candidate endpoints in order (the desktop app's own socket, then the shared server's), keeping those
// that are sockets and, when desktop.json exists, dropping the shared one unless its owner marker holds.
// Blocking; never fails.
std::vector<Endpoint> discover(const std::filesystem::path& home, ProcessQueries& processes = system_processes());

// Probes one endpoint within 10 s; every failure becomes a failed result. Runs on the caller's executor.
boost::asio::awaitable<ProbeResult> probe(Endpoint endpoint);

// The one qualifying result; throws Failure("desktop", "Desktop instance is missing or ambiguous").
ProbeResult choose(const std::vector<ProbeResult>& results, const std::optional<std::string>& expected_thread);

}  // namespace velmora
