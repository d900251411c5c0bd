#pragma once
// Finding and confirming the one desktop app server the host may serve the phone from. Discovery
// changes nothing: it looks at two socket paths, checks the shared server's owner marker, and probes
// each candidate with read-only calls.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/errors.hpp"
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
  std::optional<FailureKind> error;      // the failure's kind; marks the result as failed
};

// Candidate endpoints in order (the desktop app's own socket, then the shared server's), keeping those
// that are sockets and, when desktop.json exists, dropping the shared one unless its owner marker holds.
// Blocking; never fails.
std::vector<Endpoint> discover(const std::filesystem::path& home, ProcessQueries& processes = system_processes());

// The owner marker check alone: whether desktop-owner.json in `base` describes a live wrapper that is
// still the child of the recorded parent, and that parent runs from inside the recorded app bundle.
bool owner_marker_holds(const std::filesystem::path& base, ProcessQueries& processes);

// Bounds of one probe. Production uses the defaults; tests shorten them.
struct ProbeBounds {
  std::chrono::steady_clock::duration total = std::chrono::seconds(10);
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(3);  // connect + opening handshake
  std::size_t message_limit = 33554432;
};

// Loaded-thread listing: pages of 100, at most 100 pages.
inline constexpr int PROBE_PAGE_SIZE = 100;
inline constexpr int PROBE_PAGE_LIMIT = 100;

// Probes one endpoint within 10 s; every failure becomes a failed result. Runs on the caller's executor.
// Cancellation of the caller is not turned into a result: it passes as operation_aborted.
boost::asio::awaitable<ProbeResult> probe(Endpoint endpoint);
boost::asio::awaitable<ProbeResult> probe(Endpoint endpoint, ProbeBounds bounds);

// The probe's steps without the conversion into a result: throws Failure, whose message is the step's
// own text ("Invalid RPC envelope", "Read-only RPC rejected", "Missing server version", "Invalid loaded
// thread list", "Invalid pagination cursor", "Loaded thread pagination exceeds limit") or the client's.
// Not bounded as a whole; probe() adds the total bound.
boost::asio::awaitable<ProbeResult> probe_checked(Endpoint endpoint, ProbeBounds bounds);

// Probes every endpoint at the same time, each on its own connection; results in the endpoints' order.
boost::asio::awaitable<std::vector<ProbeResult>> probe_all(std::vector<Endpoint> endpoints);
boost::asio::awaitable<std::vector<ProbeResult>> probe_all(std::vector<Endpoint> endpoints, ProbeBounds bounds);

// The one qualifying result; throws Failure(FailureKind::desktop, "Desktop instance is missing or ambiguous").
ProbeResult choose(const std::vector<ProbeResult>& results, const std::optional<std::string>& expected_thread);

}  // namespace velmora
