#include "projects/projects.hpp"

#include "files/uploads.hpp"  // fold_case: the same folding as browse

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_members.hpp"

namespace velmora {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void wrong_type(const HostPaths& paths, std::string_view member, std::string_view expected) {
  throw Failure(FailureKind::parse, paths.state.string() + ": '" + std::string(member) + "' is not " + std::string(expected));
}

bj::object take_object(bj::object& state, std::string_view member, const HostPaths& paths) {
  bj::value* v = state.if_contains(member);
  if (!v) return {};
  if (!v->is_object()) wrong_type(paths, member, "an object");
  return std::move(v->get_object());
}

bj::array take_array(bj::object& state, std::string_view member, const HostPaths& paths) {
  bj::value* v = state.if_contains(member);
  if (!v) return {};
  if (!v->is_array()) wrong_type(paths, member, "a list");
  return std::move(v->get_array());
}

fs::path resolve_strictly(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) throw Failure(FailureKind::io, ec.message() + ": " + path.string(), ec.value());
  return resolved;
}

}  // namespace

std::string desktop_host_key(const HostPaths& paths) { return "local:" + paths.codex.string(); }

DesktopState parse_desktop_state(std::string_view text, const HostPaths& paths) {
  bj::value parsed = json::parse(text);
  if (!parsed.is_object()) throw Failure(FailureKind::parse, paths.state.string() + " does not hold a JSON object");
  bj::object& o = parsed.get_object();
  DesktopState state;
  state.projects = take_object(o, "local-projects", paths);
  state.order = take_array(o, "project-order", paths);
  state.assignments = take_object(o, "thread-project-assignments", paths);
  state.thread_order = take_object(o, "sidebar-project-thread-orders", paths);
  state.pinned_projects = take_array(o, "pinned-project-ids", paths);
  state.pinned_threads = take_array(o, "pinned-thread-ids", paths);
  bj::object by_host = take_object(o, "app-server-project-id-by-legacy-project-id-by-host", paths);
  if (bj::value* mine = by_host.if_contains(desktop_host_key(paths))) {
    if (!mine->is_object()) wrong_type(paths, "app-server-project-id-by-legacy-project-id-by-host", "a map of objects");
    state.server_ids = std::move(mine->get_object());
  }
  return state;
}

DesktopState read_desktop_state(const HostPaths& paths) {
  auto text = read_file(paths.state);
  if (!text) throw Failure(FailureKind::io, "No such file or directory: " + paths.state.string(), ENOENT);
  return parse_desktop_state(*text, paths);
}

bj::object project_list(DesktopState state) {
  // Projects named in the order first (each once, by first occurrence), then the rest in file order.
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_id;
  std::vector<bj::value*> entries;
  entries.reserve(state.projects.size());
  for (auto& kv : state.projects) {
    entries.push_back(&kv.value());
    if (kv.value().is_object())
      if (const bj::string* id = json::string_member(kv.value().get_object(), "id"))
        by_id[std::string_view(id->data(), id->size())].push_back(entries.size() - 1);
  }
  std::vector<bool> listed(entries.size(), false);
  bj::array ordered;
  ordered.reserve(entries.size());
  for (const auto& id : state.order) {
    if (!id.is_string()) continue;
    auto it = by_id.find(std::string_view(id.get_string().data(), id.get_string().size()));
    if (it == by_id.end()) continue;
    for (std::size_t i : it->second)
      if (!listed[i]) {
        listed[i] = true;
        ordered.push_back(std::move(*entries[i]));
      }
  }
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!listed[i]) ordered.push_back(std::move(*entries[i]));

  bj::object result;
  result.reserve(7);
  result["projects"] = std::move(ordered);
  result["order"] = std::move(state.order);
  result["assignments"] = std::move(state.assignments);
  result["threadOrder"] = std::move(state.thread_order);
  result["pinnedProjects"] = std::move(state.pinned_projects);
  result["pinnedThreads"] = std::move(state.pinned_threads);
  result["serverProjectIds"] = std::move(state.server_ids);
  return result;
}

bj::object projects(const HostPaths& paths) { return project_list(read_desktop_state(paths)); }

bj::object project_thread_params(const HostPaths& paths, const bj::value& params) {
  DesktopState state = read_desktop_state(paths);
  const bj::value* local_id = params.is_object() ? params.get_object().if_contains("projectId") : nullptr;
  const bj::value* project = local_id && local_id->is_string() ? state.projects.if_contains(local_id->get_string())
                                                               : nullptr;
  if (!project) throw Refusal(std::string(PROJECT_GONE));
  const bj::object empty;
  const bj::object& p = project->is_object() ? project->get_object() : empty;
  const bj::string* id = json::string_member(p, "id");
  const bj::value* server_id = id ? state.server_ids.if_contains(*id) : nullptr;
  if (!server_id || !server_id->is_string() || server_id->get_string().empty())
    throw Refusal(std::string(PROJECT_NOT_SYNCED));
  const bj::value* roots = p.if_contains("rootPaths");
  if (!roots || !roots->is_array() || roots->get_array().empty() || !roots->get_array().front().is_string())
    throw Refusal(std::string(PROJECT_WITHOUT_FOLDER));
  bj::object out;
  out["cwd"] = roots->get_array().front();
  out["projectId"] = *server_id;
  return out;
}

fs::path checked_directory(const bj::value* value) {
  if (!value || !value->is_string()) throw Refusal(std::string(FOLDER_NOT_ABSOLUTE));
  std::string_view text(value->get_string().data(), value->get_string().size());
  // A NUL cannot be part of a path; no system call ever sees such a text.
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string_view::npos)
    throw Refusal(std::string(FOLDER_NOT_ABSOLUTE));
  fs::path resolved = resolve_strictly(fs::path(text));
  std::error_code ec;
  if (!fs::is_directory(resolved, ec)) throw Refusal(std::string(FOLDER_NOT_A_FOLDER));
  return resolved;
}

bj::object folders(const HostPaths& paths, const bj::value& params) {
  const bj::value* requested = params.is_object() ? params.get_object().if_contains("path") : nullptr;
  bool use_home = !requested || requested->is_null() || (requested->is_string() && requested->get_string().empty());
  bj::value home(paths.home.string());
  fs::path folder = checked_directory(use_home ? &home : requested);

  struct Entry {
    std::string key;
    std::string name;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw Failure(FailureKind::io, ec.message() + ": " + folder.string(), ec.value());
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) throw Failure(FailureKind::io, ec.message() + ": " + folder.string(), ec.value());
    std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    std::error_code type_ec;
    if (!fs::is_directory(it->path(), type_ec)) continue;  // follows links; a broken link is no folder
    entries.push_back({fold_case(name), std::move(name)});
  }
  if (ec) throw Failure(FailureKind::io, ec.message() + ": " + folder.string(), ec.value());
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.key != b.key ? a.key < b.key : a.name < b.name; });

  bj::array listed;
  listed.reserve(entries.size());
  for (auto& e : entries) {
    bj::object item;
    item["name"] = e.name;
    item["path"] = (folder / e.name).string();
    listed.push_back(std::move(item));
  }
  bj::object result;
  result["path"] = folder.string();
  result["parent"] = folder.parent_path().string();
  result["folders"] = std::move(listed);
  return result;
}

}  // namespace velmora
