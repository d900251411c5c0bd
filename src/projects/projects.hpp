#pragma once
// The desktop's projects as the phone sees them: the project list and thread parameters from the
// desktop's global state file (read only, never written), and the computer's folders to choose from.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <string>

#include "paths/host_paths.hpp"

namespace velmora {

inline constexpr std::string_view PROJECT_GONE = "项目已不存在，请刷新列表";
inline constexpr std::string_view PROJECT_NOT_SYNCED = "桌面项目尚未同步完成，请稍后重试";
inline constexpr std::string_view PROJECT_WITHOUT_FOLDER = "项目没有可用文件夹";
inline constexpr std::string_view FOLDER_NOT_ABSOLUTE = "请选择 Mac 的绝对文件夹路径";
inline constexpr std::string_view FOLDER_NOT_A_FOLDER = "所选路径不是文件夹";

// The members of the desktop's state file that the host uses, each of its expected type; an absent
// member is empty. A missing or unreadable file throws Failure(FailureKind::io); one that is not JSON, not an
// object, or has one of these members of another type throws Failure(FailureKind::parse).
struct DesktopState {
  boost::json::object projects;          // local-projects: local project id -> project object
  boost::json::array order;              // project-order
  boost::json::object assignments;       // thread-project-assignments
  boost::json::object thread_order;      // sidebar-project-thread-orders
  boost::json::array pinned_projects;    // pinned-project-ids
  boost::json::array pinned_threads;     // pinned-thread-ids
  boost::json::object server_ids;        // server project ids of this computer: local project id -> server id
};
DesktopState read_desktop_state(const HostPaths& paths);
DesktopState parse_desktop_state(std::string_view text, const HostPaths& paths);

// The key of this computer in the server id mapping: "local:" and the .codex folder's full path.
std::string desktop_host_key(const HostPaths& paths);

// The project list for mobile/projects/list.
boost::json::object project_list(DesktopState state);
boost::json::object projects(const HostPaths& paths);

// `cwd` (the project's first folder) and `projectId` (the server's id) for a thread started in the
// project `projectId` of `params`; a Refusal when the project is gone, unsynchronised or has no folder.
boost::json::object project_thread_params(const HostPaths& paths, const boost::json::value& params);

// A phone-chosen folder: absolute text, resolved strictly (symbolic links followed), a folder.
// Refusals for the first and last; a missing path is Failure(FailureKind::io).
std::filesystem::path checked_directory(const boost::json::value* value);

// The listing for mobile/folders/list: `path`, `parent` and the visible sub-folders, sorted by name
// without regard to case. `params` `path` absent or empty: the home folder.
boost::json::object folders(const HostPaths& paths, const boost::json::value& params);

}  // namespace velmora
