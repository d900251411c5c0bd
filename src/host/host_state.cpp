#include "host/host_state.hpp"

#include "common/errors.hpp"
#include "desktop/desktop_integration.hpp"

namespace velmora {

namespace json = boost::json;

HostState::HostState(HostPaths p, std::optional<std::string> expected, ProcessQueries& processes)
    : paths(std::move(p)), expected_thread(std::move(expected)), processes_(processes) {
  snapshot = {{"connected", false}, {"reason", REASON_DETECTING}, {"relayReady", false},
              {"devices", json::array()}, {"pairings", json::array()}};
}

std::optional<Endpoint> HostState::endpoint() const {
  std::lock_guard g(endpoint_lock_);
  return endpoint_;
}

void HostState::set_endpoint(std::optional<Endpoint> e) {
  std::lock_guard g(endpoint_lock_);
  endpoint_ = std::move(e);
}

void HostState::update(const json::object& changes) {
  std::lock_guard g(lock);
  for (const auto& kv : changes) snapshot[kv.key()] = kv.value();
}

void HostState::erase(const std::string& key) {
  std::lock_guard g(lock);
  snapshot.erase(key);
}

boost::asio::awaitable<void> HostState::refresh() {
  auto candidates = discover(paths.home, processes_);
  // Every candidate is probed at the same time; results keep the candidates' order.
  auto results = co_await probe_all(std::move(candidates));

  json::object changes;
  try {
    auto chosen = choose(results, expected_thread);
    set_endpoint(chosen.endpoint);
    changes = {{"connected", true}, {"reason", ""}, {"version", chosen.version},
               {"loadedThreads", static_cast<std::int64_t>(chosen.loaded_thread_ids.size())}};
  } catch (const Failure&) {
    set_endpoint(std::nullopt);
    changes = {{"connected", false}, {"reason", results.size() < 2 ? REASON_NONE : REASON_SEVERAL}};
  }
  // Leaving an endpoint will end every phone peer of the relay runtime here; without a runtime there
  // are no peers to end.
  update(changes);
}

json::object HostState::status() {
  json::object record;
  {
    std::lock_guard g(lock);
    record = snapshot;
  }
  record["hostVersion"] = HOST_VERSION;
  record["serviceManaged"] = managed;
  record["relayConfigured"] = configured;
  try {
    auto desktop = read_desktop_config(paths);
    auto it = desktop.find("enabled");
    record["desktopConfigured"] = it == desktop.end() ? json::value(false) : it->value();
  } catch (const Failure&) {
    record["desktopError"] = DESKTOP_CONFIG_UNREADABLE;
  }
  std::error_code ec;
  record["autostart"] = std::filesystem::exists(paths.agent_file(), ec);
  return record;
}

json::object HostState::action(const std::string& path, const json::object& body) {
  // Pairing and device actions need the relay runtime; without a relay configuration there is none.
  if (path.rfind("/api/pairings", 0) == 0 || path.rfind("/api/devices/", 0) == 0)
    throw Refusal("连接服务尚未就绪，未建立手机授权");
  throw Refusal("此版本的雁屏尚不支持该操作");
}

}  // namespace velmora
