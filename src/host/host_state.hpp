#pragma once
// The in-memory state of one running service: the confirmed desktop endpoint, the relay runtime, the
// QR image cache and the snapshot from which the status record is built. Nothing here is stored.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "console/local_console.hpp"
#include "desktop/desktop_discovery.hpp"
#include "host/host_paths.hpp"

namespace velmora {

inline constexpr const char* HOST_VERSION = "0.1.2";

inline constexpr const char* REASON_DETECTING = "正在检测桌面";
inline constexpr const char* REASON_NONE = "未发现可确认的桌面实例";
inline constexpr const char* REASON_SEVERAL = "存在多个桌面实例，尚未确认当前会话归属";
inline constexpr const char* DESKTOP_CONFIG_UNREADABLE = "桌面共享入口配置无法读取，请重新确认设置";

class HostState : public ConsoleHost {
 public:
  HostState(HostPaths paths, std::optional<std::string> expected_thread,
            ProcessQueries& processes = system_processes());

  const HostPaths paths;
  const std::optional<std::string> expected_thread;

  // The confirmed desktop app server; none while no single instance is confirmed.
  // Written by refresh on the loop, read from console threads: guarded by endpoint_lock.
  std::optional<Endpoint> endpoint() const;

  std::mutex lock;  // the state lock: guards snapshot and offers
  boost::json::object snapshot;
  std::map<std::string, std::string> offers;  // pairing id -> QR image data URL

  // Set during start-up, unchanged afterwards.
  std::function<void()> stop;     // the switch-off hook; posts to the event loop
  std::function<void()> restart;  // the handoff hook; posts to the event loop
  bool managed = false;
  bool configured = false;

  // One discovery pass; runs on the event loop only.
  boost::asio::awaitable<void> refresh();

  // Sets members of the snapshot under the state lock.
  void update(const boost::json::object& changes);
  // Removes a member of the snapshot under the state lock.
  void erase(const std::string& key);

  boost::json::object status() override;
  boost::json::object action(const std::string& path, const boost::json::object& body) override;

 private:
  void set_endpoint(std::optional<Endpoint> e);

  ProcessQueries& processes_;
  mutable std::mutex endpoint_lock_;
  std::optional<Endpoint> endpoint_;
};

}  // namespace velmora
