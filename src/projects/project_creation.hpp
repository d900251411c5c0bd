#pragma once
// Project creation: the phone picks a folder, the host (optionally) marks it trusted in the desktop's
// configuration through the shared desktop app server, records the request in project-operations.json
// and asks the system to open the folder with the desktop app, which registers the project itself.
// Progress is read back from the desktop's state file. Also the read-only removal queue listing.
//
// One ProjectCreation per process, on the event loop: its lock serialises every create and status
// query; their file and command steps run on the executor they are given, the trust conversation on
// the loop.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "async/mutex.hpp"
#include "projects/projects.hpp"
#include "paths/host_paths.hpp"
#include "platform/commands.hpp"
#include "platform/folder_open.hpp"

namespace velmora {

inline constexpr std::string_view INVALID_REQUEST_ID = "无效的创建请求标识";
inline constexpr std::string_view REQUEST_FOLDER_CHANGED = "同一创建请求不能更换文件夹";
inline constexpr std::string_view REQUEST_UNKNOWN = "找不到创建请求，请勿重复提交";
inline constexpr std::string_view OPEN_UNCONFIRMED = "电脑端创建请求未确认，请检查桌面状态";
inline constexpr std::string_view CREATION_UNCONFIRMED =
    "桌面尚未确认创建。请检查 Mac 的文件夹授权提示；再次检查不会重复创建。";
inline constexpr std::string_view PENDING_TRUSTED = "文件夹已信任，等待 Mac 完成创建并同步。";
inline constexpr std::string_view PENDING_UNTRUSTED = "等待 Mac 确认文件夹或完成创建；确认后会自动同步。";
inline constexpr std::string_view TRUST_CONNECTION_LOST = "电脑连接中断，文件夹信任未确认，未创建项目";
inline constexpr std::string_view TRUST_REJECTED = "桌面未能保存文件夹信任设置";
inline constexpr std::string_view TRUST_NO_USER_LAYER = "没有可写的用户配置层，未创建项目";
inline constexpr std::string_view TRUST_NOT_APPLIED = "文件夹信任设置未生效，未创建项目";
inline constexpr std::string_view TRUST_OVERRIDDEN = "信任设置被其他配置覆盖，未创建项目";

inline constexpr double PENDING_LIMIT_SECONDS = 120;  // a pending request older than this is unconfirmed
inline constexpr std::string_view DEFAULT_DESKTOP_APP = "/Applications/ChatGPT.app";

// project-operations.json, folder-trust-policy.json and project-removals.json in the base folder.
std::filesystem::path project_operations_file(const HostPaths& paths);
std::filesystem::path folder_trust_policy_file(const HostPaths& paths);
std::filesystem::path project_removals_file(const HostPaths& paths);

// An operation record as the phone is told about it at `now`, given the desktop's projects.
boost::json::object operation_status(const boost::json::object& record, const boost::json::object& projects,
                                     double now);

// 8 to 80 characters of A-Z, a-z, 0-9 and "-".
bool valid_request_id(const boost::json::value* value);

// Whether the owner opted in: folder-trust-policy.json holds an object whose trustSelectedFolders is
// exactly true. A missing file is off; an unreadable one throws (Failure "io" or "parse").
bool trust_policy_on(const HostPaths& paths);

struct TrustTimings {
  std::chrono::steady_clock::duration open = std::chrono::seconds(3);   // connecting and the handshake
  std::chrono::steady_clock::duration wait = std::chrono::seconds(20);  // each wait for the next message
};

// Marks `folder` trusted in the desktop's user configuration through the app server at `socket`,
// unless it already is, with a connection of its own on the caller's loop. Refusals with the
// conversation's own texts; a lost connection, a time-out or a protocol failure is the refusal
// TRUST_CONNECTION_LOST. A cancellation ends the conversation at once and passes as one.
boost::asio::awaitable<void> trust_folder(std::filesystem::path socket, std::string folder, TrustTimings timings);

class ProjectCreation {
 public:
  using Clock = std::function<double()>;  // wall-clock seconds since the epoch
  using OpenCommand = std::function<std::optional<CommandLine>(const std::string& app, const std::filesystem::path&)>;

  struct Options {
    Commands* commands = nullptr;  // none: the system's
    Clock clock;                   // none: the system's wall clock
    OpenCommand open_command;      // none: the platform's (macOS open -a, elsewhere xdg-open)
    std::chrono::milliseconds open_bound = std::chrono::seconds(10);
    TrustTimings trust;
  };

  ProjectCreation();
  explicit ProjectCreation(Options options);
  ProjectCreation(const ProjectCreation&) = delete;
  ProjectCreation& operator=(const ProjectCreation&) = delete;

  // mobile/projects/create: `params` with `path` and `requestId`; the operation status. On the loop;
  // each file and command step is owned work on `work`. A cancellation (the phone session is gone)
  // ends a trust conversation under way; nothing is stored then.
  boost::asio::awaitable<boost::json::object> create(boost::asio::any_io_executor work, HostPaths paths,
                                                     boost::json::value params);
  // mobile/projects/status: `params` with `requestId`; the operation status. On the loop, its reads on
  // `work`.
  boost::asio::awaitable<boost::json::object> status(boost::asio::any_io_executor work, HostPaths paths,
                                                     boost::json::value params);
  // mobile/projects/removals: `operations`, the removal queue's records in file order. Blocking, read
  // only: any thread.
  boost::json::object removals(const HostPaths& paths) const;

 private:
  struct Begun;
  // The steps of a create around the trust conversation, on a worker, under `lock_`.
  Begun begin_create(const HostPaths& paths, const boost::json::value& params) const;
  boost::json::object finish_create(const HostPaths& paths, Begun begun) const;
  // Runs the open command for a new record; false when it could not be started, failed or overran.
  bool open_folder(const HostPaths& paths, const std::filesystem::path& folder) const;

  const Options options_;  // read by the worker steps, never changed
  AsyncMutex lock_;        // loop: held for a whole create or status query; guards the operations file
};

}  // namespace velmora
