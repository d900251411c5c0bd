/*
 * Finds the app servers a user is running and picks the one to talk to. discover() looks only at
 * socket files, the owner marker and the process table; probe_all() then connects to the endpoints
 * it is given concurrently and asks each for its version and loaded threads. A probe that fails
 * with a Failure becomes a ProbeResult carrying the error kind, so one dead server does not hide
 * the others. choose() comes last and accepts only an unambiguous answer.
 */
#include "desktop/desktop_discovery.hpp"

#include <sys/types.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "desktop/app_server_client.hpp"
#include "paths/host_paths.hpp"

namespace velmora {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view DISCOVERY_CLIENT = "velmora-discovery";
constexpr std::string_view DISCOVERY_CLIENT_VERSION = "2";

// A missing file, a dangling link or an unreadable directory answers false. True says nothing
// about a listener: a socket file outlives its server, which only a probe can tell.
bool names_socket(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);  // follows symbolic links
  return !ec && fs::is_socket(status);
}

// A JSON integer that can name a process; anything else (text, a fraction, a boolean) is not a pid.
std::optional<pid_t> pid_member(const bj::object& marker, std::string_view key) {
  const bj::value* v = marker.if_contains(key);
  if (!v) return std::nullopt;
  std::int64_t n;
  if (v->is_int64())
    n = v->get_int64();
  else if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()))
    n = static_cast<std::int64_t>(v->get_uint64());
  else
    return std::nullopt;
  // The range is checked before narrowing: with a 32-bit pid_t, 4294967297 would otherwise wrap to
  // 1 and name a real process.
  if (n < std::numeric_limits<pid_t>::min() || n > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(n);
}

// The result object of a read-only call, or "Read-only RPC rejected".
bj::object take_result(bj::object response) {
  // The mere presence of "error" rejects the response, even when its value is null or a result
  // stands beside it.
  bj::value* result = response.if_contains("result");
  if (response.contains("error") || !result || !result->is_object()) throw Failure(FailureKind::protocol, "Read-only RPC rejected");
  return std::move(result->get_object());
}

}  // namespace

// Ties the marker to live processes. For {"pid": 500, "parentPid": 400, "app":
// "/Applications/Codex.app"} it holds while 500 is alive, its parent is still 400, and the command
// path of 400 lies inside that bundle. A missing marker file answers false.
bool owner_marker_holds(const fs::path& base, ProcessQueries& processes) {
  try {
    auto text = read_file(base / "desktop-owner.json");
    if (!text) return false;
    bj::value parsed = json::parse(*text);
    const bj::object* marker = parsed.if_object();
    if (!marker) return false;
    auto pid = pid_member(*marker, "pid");
    auto parent = pid_member(*marker, "parentPid");
    const bj::value* app = marker->if_contains("app");
    if (!pid || !parent || !app || !app->is_string()) return false;
    if (!process_alive(*pid)) return false;
    // The recorded parent is compared with the current one because the kernel gives an orphaned
    // process a new parent, so a wrapper that outlives its app no longer matches.
    auto actual_parent = processes.parent_pid(*pid);
    if (!actual_parent || *actual_parent != *parent) return false;  // the wrapper was detached
    auto command = processes.command_path(*parent);
    // The trailing "/" keeps "/Applications/Codex.app.old/..." from passing for "/Applications/Codex.app".
    std::string bundle_prefix = std::string(app->get_string()) + "/";
    return command && command->starts_with(bundle_prefix);  // else the desktop changed
  } catch (const std::exception&) {
    return false;  // unreadable or malformed marker, failed query: the check fails, nothing more
  }
}

// Lists candidates without connecting, the app control socket before the desktop one. The result
// can be empty, and the marker check applies to the desktop socket alone.
std::vector<Endpoint> discover(const fs::path& home, ProcessQueries& processes) {
  const HostPaths paths = HostPaths::for_user(home);
  std::vector<Endpoint> found;
  if (names_socket(paths.app_control_socket())) found.push_back({paths.app_control_socket()});
  if (names_socket(paths.desktop_socket())) {
    // desktop.json switches the marker check on; a path that cannot be examined counts as present.
    std::error_code ec;
    bool configured = fs::exists(paths.desktop_config(), ec) || (ec && ec != std::errc::no_such_file_or_directory);
    if (!configured || owner_marker_holds(paths.base, processes)) found.push_back({paths.desktop_socket()});
  }
  return found;
}

asio::awaitable<ProbeResult> probe_checked(Endpoint endpoint, ProbeBounds bounds) {
  AppServerOptions options;
  options.read_message_max = bounds.message_limit;
  options.open_timeout = bounds.handshake;
  auto executor = co_await asio::this_coro::executor;
  AppServerClient client(executor, options);
  co_await client.open(endpoint.socket_path);

  bj::object init = take_result(co_await client.initialize(DISCOVERY_CLIENT, DISCOVERY_CLIENT_VERSION));
  const bj::value* agent = init.if_contains("userAgent");
  if (!agent || !agent->is_string()) throw Failure(FailureKind::protocol, "Missing server version");
  ProbeResult result{std::move(endpoint), std::string(agent->get_string()), {}, std::nullopt};
  co_await client.notify("initialized");

  // Holds the cursors already handed out. A server answering "a", "b", "a" fails at the third page
  // instead of being followed in a circle.
  std::set<std::string> cursors;
  bj::value cursor = nullptr;
  // The first request sends a null cursor. If the last permitted page still names a next one, the
  // probe fails rather than return a partial list, since choose() would take a missing id as "not
  // loaded".
  for (int page = 0; page < PROBE_PAGE_LIMIT; ++page) {
    // (Built outside the co_await: g++ 12 miscompiles initializer lists inside one.)
    bj::object params{{"cursor", cursor}, {"limit", PROBE_PAGE_SIZE}};
    bj::object listing = take_result(co_await client.request("thread/loaded/list", std::move(params)));
    const bj::value* data_member = listing.if_contains("data");
    const bj::array* data = data_member ? data_member->if_array() : nullptr;
    if (!data) throw Failure(FailureKind::protocol, "Invalid loaded thread list");
    for (const bj::value& id : *data)
      if (!id.is_string()) throw Failure(FailureKind::protocol, "Invalid loaded thread list");
    for (const bj::value& id : *data) result.loaded_thread_ids.emplace(id.get_string());

    const bj::value* next = listing.if_contains("nextCursor");
    if (!next || next->is_null()) {
      co_await client.close();
      co_return result;
    }
    if (!next->is_string() || !cursors.emplace(next->get_string()).second)
      throw Failure(FailureKind::protocol, "Invalid pagination cursor");
    // Copied, because next points into listing, which is destroyed at the end of this pass.
    cursor = *next;
  }
  throw Failure(FailureKind::protocol, "Loaded thread pagination exceeds limit");
}

// Turns a Failure, the time-out included, into a result with an empty version, no threads and the
// failure's kind; the message text is dropped. Exceptions of other types pass through to the
// caller.
asio::awaitable<ProbeResult> probe(Endpoint endpoint, ProbeBounds bounds) {
  try {
    // The endpoint is passed as a copy so that the handler below still has it intact to name the
    // server that failed.
    co_return co_await with_timeout(probe_checked(endpoint, bounds), bounds.total, "Desktop probe timed out");
  } catch (const Failure& failure) {
    co_return ProbeResult{std::move(endpoint), "", {}, failure.kind()};
  }
}

asio::awaitable<ProbeResult> probe(Endpoint endpoint) { co_return co_await probe(std::move(endpoint), ProbeBounds{}); }

asio::awaitable<std::vector<ProbeResult>> probe_all(std::vector<Endpoint> endpoints) {
  co_return co_await probe_all(std::move(endpoints), ProbeBounds{});
}

asio::awaitable<std::vector<ProbeResult>> probe_all(std::vector<Endpoint> endpoints, ProbeBounds bounds) {
  if (endpoints.empty()) co_return std::vector<ProbeResult>{};
  auto executor = co_await asio::this_coro::executor;
  using Operation = decltype(asio::co_spawn(executor, probe(Endpoint{}, bounds), asio::deferred));
  // Deferred operations do not start when created; the group launches them together, so the wait
  // is about that of the slowest probe, not the sum.
  std::vector<Operation> operations;
  operations.reserve(endpoints.size());
  for (auto& endpoint : endpoints)
    operations.push_back(asio::co_spawn(executor, probe(std::move(endpoint), bounds), asio::deferred));
  // The results keep the order of the endpoints, whichever probe finishes first; the completion
  // order is reported separately in order.
  auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(operations))
                                      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (const auto& error : errors)
    if (error) std::rethrow_exception(error);  // only a cancellation gets here: probe() keeps its failures
  co_return std::move(results);
}

// Failed probes never qualify. With two healthy servers and no expected thread the choice is
// refused; if a thread is expected and just one of them has it loaded, that one is returned.
ProbeResult choose(const std::vector<ProbeResult>& results, const std::optional<std::string>& expected_thread) {
  const ProbeResult* chosen = nullptr;
  int qualifying = 0;
  for (const auto& result : results) {
    if (result.error) continue;
    if (expected_thread && !result.loaded_thread_ids.contains(*expected_thread)) continue;
    ++qualifying;
    chosen = &result;
  }
  // Counting to the end, instead of stopping at the first match, is what exposes a second
  // candidate; zero matches are refused the same way.
  if (qualifying != 1) throw Failure(FailureKind::desktop, "Desktop instance is missing or ambiguous");
  return *chosen;
}

}  // namespace velmora
