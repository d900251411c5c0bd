#pragma once
// The in-memory state of one running service: the confirmed desktop endpoint, the relay runtime, the
// QR image cache and the snapshot from which the status record is built. Nothing here is stored.
//
// It belongs to the service's event loop: every member is read and written there (the console, the
// control socket, the refresh loop and the relay runtime all run on it), so no lock guards it. Only
// the blocking parts of the console's actions run on the worker pool, on copies of what they use.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/json/object.hpp>
#include <functional>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "build_settings.hpp"
#include "console/local_console.hpp"
#include "desktop/desktop_discovery.hpp"
#include "desktop/desktop_integration.hpp"
#include "paths/host_paths.hpp"
#include "identity/device_store.hpp"
#include "identity/pairing.hpp"
#include "platform/secret_items.hpp"
#include "relay/relay_runtime.hpp"

namespace velmora {

inline constexpr const char* HOST_VERSION = build::PROJECT_VERSION;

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
// The console's 诊断: the whole `velmora doctor` run, its own 20 s bound and a margin.
inline constexpr std::chrono::milliseconds DOCTOR_COMMAND_BOUND{25000};
// How long a pairing or device action may take; past it the action is cancelled and awaited.
inline constexpr auto RELAY_ACTION_WAIT = std::chrono::seconds(15);

class StayAwake;
class PairingNotices;
class DeviceContacts;

class HostState : public ConsoleHost, public RelayHost {
 public:
  // `workers`: the pool that runs the blocking parts of console actions. It must finish its jobs
  // before this state goes (the service joins it first): an action cancelled with its console
  // connection stops waiting for its job, and the job runs on.
  HostState(HostPaths paths, std::optional<std::string> expected_thread, boost::asio::any_io_executor workers,
            ProcessQueries& processes = system_processes());

  const HostPaths paths;
  const std::optional<std::string> expected_thread;

  // The confirmed desktop app server; none while no single instance is confirmed. Set by refresh.
  const std::optional<Endpoint>& endpoint() const { return endpoint_; }

  boost::json::object snapshot;
  std::map<std::string, std::string> offers;  // pairing id -> QR image data URL

  // The service's hooks, installed once it serves: `stop` is the switch-off, `restart` the handoff;
  // both only post to the event loop.
  void install_hooks(std::function<void()> restart, std::function<void()> stop);
  // From the teardown's start on, every console action is refused at once with HOST_NOT_RUNNING and
  // the hooks are gone: nothing more may write the host's files, and the relay runtime that pairing
  // actions need is about to stop.
  void refuse_actions();

  // Set during start-up, before the console starts; unchanged afterwards.
  bool managed = false;
  bool configured = false;

  // The desktop sharing entry and the switch of the login agent (host/login_agent). Both block on
  // files and commands: worker threads only, each job on its own copy. Tests replace them.
  DesktopIntegration desktop;
  std::function<void(bool)> autostart;
  // A pairing or device action on the relay runtime, by route path, and its bound. Tests replace them.
  std::function<boost::asio::awaitable<boost::json::object>(std::string path)> relay_operation;
  std::chrono::steady_clock::duration relay_action_wait = RELAY_ACTION_WAIT;
  // The keep-awake claim of phones' turns, set by the service before the console starts; its status
  // members join the record and "/api/keep-awake" switches it.
  StayAwake* awake = nullptr;
  // Told of every change of the pairing records once configure() has made the registry.
  PairingNotices* notices = nullptr;
  // The devices' last contact, added to each status entry of `devices`.
  DeviceContacts* contacts = nullptr;
  // The relay runtime, when a relay configuration could be used; set once by configure().
  Runtime* runtime() const { return runtime_.get(); }

  // Builds the device store, the pairing registry and the relay runtime from a parsed relay
  // configuration. Never fails: an unusable configuration or identity is recorded in connectionError.
  // The identity is read (or made, the first time) on the worker pool.
  boost::asio::awaitable<void> configure(boost::json::value config, PhoneRouter router, SecretItems& items);

  // One discovery pass; runs on the event loop only.
  boost::asio::awaitable<void> refresh();

  // Sets members of the snapshot.
  void update(const boost::json::object& changes);
  // Removes a member of the snapshot.
  void erase(const std::string& key);

  // The record; desktop.json and the login agent's file are looked at on a worker.
  boost::asio::awaitable<boost::json::object> status() override;
  // The console page, read on a worker.
  boost::asio::awaitable<std::optional<std::string>> page(std::filesystem::path file) override;
  // A pairing offer for the terminal (`velmora pair`): the console's "/api/pairings" with the same
  // refusals and bound, answering the offer itself instead of {"created": true}.
  boost::asio::awaitable<boost::json::object> offer_pairing();
  boost::asio::awaitable<boost::json::object> action(std::string path, boost::json::object body) override;

  std::optional<std::filesystem::path> desktop_endpoint() const override;
  void update_status(const boost::json::object& changes) override { update(changes); }

 private:
  // The desktop, install, autostart and uninstall routes; their commands run on the worker pool.
  boost::asio::awaitable<boost::json::object> local_action(std::string path, boost::json::object body);
  // The runtime's operation for a pairing or device route (the default relay_operation).
  boost::asio::awaitable<boost::json::object> run_relay_operation(std::string path);
  // Creates an offer, keeps its QR image in `offers` and returns the offer.
  boost::asio::awaitable<boost::json::object> create_pairing();

  // The runtime refers to both; declared before it, so the runtime is destroyed first.
  std::unique_ptr<DeviceStore> store_;
  std::unique_ptr<Pairings> registry_;
  std::unique_ptr<Runtime> runtime_;

  boost::asio::any_io_executor workers_;
  ProcessQueries& processes_;
  bool refusing_ = false;
  std::function<void()> restart_;
  std::function<void()> stop_;
  std::optional<Endpoint> endpoint_;
};

}  // namespace velmora
