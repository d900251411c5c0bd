#pragma once
// The in-memory state of one running service: the confirmed desktop endpoint, the relay runtime, the
// QR image cache and the snapshot from which the status record is built. Nothing here is stored.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/json/object.hpp>
#include <atomic>
#include <functional>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "console/local_console.hpp"
#include "desktop/desktop_discovery.hpp"
#include "desktop/desktop_integration.hpp"
#include "paths/host_paths.hpp"
#include "identity/device_store.hpp"
#include "identity/pairing.hpp"
#include "platform/secret_items.hpp"
#include "relay/relay_runtime.hpp"

namespace velmora {

inline constexpr const char* HOST_VERSION = "0.1.2";

inline constexpr const char* REASON_DETECTING = "正在检测桌面";
inline constexpr const char* REASON_NONE = "未发现可确认的桌面实例";
inline constexpr const char* REASON_SEVERAL = "存在多个桌面实例，尚未确认当前会话归属";
inline constexpr const char* DESKTOP_CONFIG_UNREADABLE = "桌面共享入口配置无法读取，请重新确认设置";
inline constexpr const char* RELAY_CONFIG_UNREADABLE = "连接服务配置无法读取，尚未连接";
inline constexpr const char* RELAY_IDENTITY_UNAVAILABLE =
    "安全连接身份或配置无法读取，尚未连接；请重新启用组件并完成系统授权";
inline constexpr const char* RELAY_NOT_READY = "连接服务尚未就绪，未建立手机授权";
inline constexpr const char* DESKTOP_ALREADY_CONNECTED = "桌面共享入口已连接，无需更改启动方式。";
inline constexpr const char* AGENT_INSTALLED = "后台服务已注册，登录时自动启动；";
inline constexpr const char* HOST_NOT_RUNNING = "Host not running";
// How long a console request thread waits for a pairing or device action on the event loop.
inline constexpr auto RELAY_ACTION_WAIT = std::chrono::seconds(15);

class HostState : public ConsoleHost, public RelayHost {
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

  // The service's hooks, installed once it serves: `stop` is the switch-off, `restart` the handoff;
  // both only post to the event loop. The console is already answering when they are installed, so
  // they are read and written under their own lock.
  void install_hooks(std::function<void()> restart, std::function<void()> stop);
  // From the teardown's start on, every console action is refused at once with HOST_NOT_RUNNING and
  // the hooks are gone: nothing more may write the host's files, and the loop that pairing actions
  // need is about to stop. Any thread.
  void refuse_actions();

  // Set during start-up, before the console starts; unchanged afterwards.
  bool managed = false;
  bool configured = false;

  // The desktop sharing entry and the switch of the login agent (host/login_agent). Both block on
  // files and commands: console request threads and worker threads only. Tests replace them.
  DesktopIntegration desktop;
  std::function<void(bool)> autostart;
  // The relay runtime, when a relay configuration could be used; set once by configure().
  Runtime* runtime() const { return runtime_.get(); }

  // Builds the device store, the pairing registry and the relay runtime from a parsed relay
  // configuration, on `loop` (the event loop that will run the runtime and its console actions).
  // Never fails: an unusable configuration or identity is recorded in connectionError.
  void configure(const boost::json::value& config, PhoneRouter router, boost::asio::any_io_executor loop,
                 SecretItems& items = system_secret_items());

  // One discovery pass; runs on the event loop only.
  boost::asio::awaitable<void> refresh();

  // Sets members of the snapshot under the state lock.
  void update(const boost::json::object& changes);
  // Removes a member of the snapshot under the state lock.
  void erase(const std::string& key);

  boost::json::object status() override;
  boost::json::object action(const std::string& path, const boost::json::object& body) override;

  std::optional<std::filesystem::path> desktop_endpoint() const override;
  void update_status(const boost::json::object& changes) override { update(changes); }

 private:
  void set_endpoint(std::optional<Endpoint> e);
  // The desktop, install, autostart and uninstall routes, on the console's request thread.
  boost::json::object local_action(const std::string& path, const boost::json::object& body);
  // Runs a pairing or device action on the event loop; the calling console thread waits for it.
  boost::json::object relay_action(const std::string& path);
  boost::asio::awaitable<boost::json::object> create_pairing();

  // The runtime refers to both; declared before it, so the runtime is destroyed first.
  std::unique_ptr<DeviceStore> store_;
  std::unique_ptr<Pairings> registry_;
  std::optional<boost::asio::any_io_executor> loop_;
  std::unique_ptr<Runtime> runtime_;

  ProcessQueries& processes_;
  std::atomic<bool> refusing_{false};
  mutable std::mutex hooks_lock_;
  std::function<void()> restart_;
  std::function<void()> stop_;
  mutable std::mutex endpoint_lock_;
  std::optional<Endpoint> endpoint_;
};

}  // namespace velmora
