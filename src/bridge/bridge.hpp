#pragma once
// The phone session router: one phone link joined to one connection to the desktop app server.
// Phone messages are handled one at a time in arrival order (local "mobile/*" methods answered here,
// permitted app-server methods filtered and forwarded, everything else refused); desktop messages reach
// the phone with their linked files made readable, local images inlined and large texts chunked.
//
// A session runs on the service's event loop; blocking file work goes to the worker pool.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/thread_titles.hpp"
#include "common/phone_link.hpp"
#include "host/host_paths.hpp"

namespace velmora {

// What every phone session shares with the rest of the process.
struct BridgeServices {
  boost::asio::any_io_executor workers;  // the worker pool (asio::thread_pool executor) for blocking work
  ThreadTitles& titles;                  // the process's title jobs
  HostPaths paths;                       // home (phone chat folders) and base folder (default endpoint)
};

// Runs one phone session to its end. `endpoint` none = desktop.sock in the base folder.
// Returns when the session ends normally (the desktop or the phone went away) or after closing the
// link with 1013 "Desktop connection is not ready" for an unreachable desktop; passes on any other
// failure, and a cancellation, after the teardown.
boost::asio::awaitable<void> handle_phone(PhoneLink& link, std::optional<std::filesystem::path> endpoint,
                                          BridgeServices& services);

// The app-server methods a phone may call.
inline constexpr std::array<std::string_view, 17> ALLOWED = {
    "initialize",        "initialized",       "model/list",          "turn/start",         "turn/steer",
    "thread/list",       "thread/read",       "thread/start",        "thread/resume",      "thread/archive",
    "turn/interrupt",    "thread/unarchive",  "thread/items/list",   "thread/turns/list",  "thread/loaded/list",
    "thread/settings/update", "account/rateLimits/read"};

inline constexpr std::string_view DESKTOP_NOT_READY = "Desktop connection is not ready";
inline constexpr int DESKTOP_NOT_READY_CODE = 1013;
inline constexpr std::string_view UNSUPPORTED_OPERATION = "Unsupported mobile operation";
inline constexpr std::string_view SETTINGS_REFUSED = "Only model, reasoning effort and service tier may be updated";
inline constexpr std::string_view PHONE_CHAT_FOLDER_FAILED = "无法准备普通聊天工作目录，聊天尚未创建";
inline constexpr std::string_view PROJECT_REMOVAL_REFUSED = "延迟移除已停用；即时桌面同步入口尚未打通";

inline constexpr std::size_t TITLE_REQUEST_LIMIT = 32;  // tracked turn/start requests per session

// A session's set of resolved absolute paths (allowed files, selectable files). The event loop inserts;
// worker threads look up and copy. Every operation holds the set's lock for itself alone.
class FileSet {
 public:
  void insert(std::string path);
  void insert_all(const std::set<std::string>& paths);
  bool contains(const std::string& path) const;
  std::set<std::string> copy() const;
  std::size_t size() const;

 private:
  mutable std::mutex lock_;
  std::set<std::string> paths_;  // guarded by lock_
};

}  // namespace velmora
