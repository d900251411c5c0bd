/*
 * Switches the shared entry for the Codex app on and off and launches the app through it;
 * desktop.json is the only state kept between calls. enable() checks where this program is
 * installed, lets app_cli() verify the bundles it finds, and records the first that passes
 * together with the wrapper's path. open_desktop() reads that record and verifies the bundle again
 * before launching it, so enable() has to come first. disable() clears the flag and keeps the
 * rest.
 */
#include "desktop/desktop_integration.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "build_settings.hpp"

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "platform/property_list.hpp"
#include "platform/system.hpp"

namespace velmora {

namespace bj = boost::json;
namespace fs = std::filesystem;

bj::object read_desktop_config(const HostPaths& paths) {
  auto text = read_file(paths.desktop_config());
  if (!text) return {};
  bj::value value = json::parse(*text);
  if (!value.is_object()) throw Failure(FailureKind::parse, paths.desktop_config().string() + " does not hold a JSON object");
  return std::move(value.get_object());
}

void save_desktop_config(const HostPaths& paths, const bj::object& value) {
  std::error_code ec;
  // A folder that already exists keeps the mode it has; only one created here gets 0700, as
  // create_directories() follows the umask.
  if (!std::filesystem::is_directory(paths.host, ec)) {
    std::filesystem::create_directories(paths.host, ec);
    if (ec) throw Failure(FailureKind::io, "Cannot create " + paths.host.string() + ": " + ec.message(), ec.value());
    if (::chmod(paths.host.c_str(), 0700) != 0) throw_errno("chmod " + paths.host.string(), errno);
  }
  write_file_atomic(paths.desktop_config(), json::spaced_ascii(value));
}

namespace {

const char* const CODESIGN = "/usr/bin/codesign";

// Inside a bundle, in the order they are tried.
const char* const CLI_CANDIDATES[] = {"Contents/Resources/codex",
                                      "Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex"};

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  auto r = fs::canonical(p, ec);
  if (ec) throw Failure(FailureKind::io, "Cannot resolve " + p.string() + ": " + ec.message(), ec.value());
  return r;
}

// Turns a non-zero exit status into an exception, so the next check can follow without looking at
// a status. `out` is filled only on success.
void run_checked(Commands& commands, const std::string& program, const std::vector<std::string>& args,
                 CommandResult* out = nullptr) {
  CommandResult r = commands.run(program, args, std::chrono::seconds(120));
  if (r.status != 0) throw_command_failed(program, args, r.status);
  if (out) *out = std::move(r);
}

// codesign prints one "Key=value" per line; the team must be a line of its own, not a substring of
// another line (the signing identifier is chosen by whoever signed the bundle).
bool names_team(const std::string& details, const std::string& team) {
  const std::string wanted = "TeamIdentifier=" + team;
  std::size_t start = 0;
  while (start <= details.size()) {
    std::size_t end = details.find('\n', start);
    if (end == std::string::npos) end = details.size();
    std::string_view line(details.data() + start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // Compared as a whole line: with the team "AB", a line "TeamIdentifier=ABC" does not match.
    if (line == wanted) return true;
    start = end + 1;
  }
  return false;
}

// stat() follows links, so a link to a program counts. Directories are ruled out first, because
// X_OK on one only means that it may be searched.
bool executable_file(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

// Each check runs only if the one before it passed: identifier, signature, team, then the program
// itself. The returned path lies under the resolved bundle, not under `app` as it was given.
fs::path app_cli(const fs::path& app, Commands& commands) {
  fs::path bundle = resolved(fs::absolute(app));
  auto id = read_plist_string(bundle / "Contents" / "Info.plist", "CFBundleIdentifier");
  if (!id || *id != build::EXPECTED_BUNDLE_ID) throw Refusal("所选应用不是官方 Codex");
  run_checked(commands, CODESIGN, {"--verify", "--deep", "--strict", bundle.string()});
  CommandResult details;
  run_checked(commands, CODESIGN, {"-dv", "--verbose=2", bundle.string()}, &details);
  // codesign writes this description to standard error, so details.err is searched and not the
  // standard output.
  if (!names_team(details.err, build::EXPECTED_TEAM_ID)) throw Refusal("无法确认 Codex 发行签名");
  for (const char* candidate : CLI_CANDIDATES) {
    fs::path cli = bundle / candidate;
    if (executable_file(cli)) return cli;
  }
  throw Refusal("Codex 安装不完整，未找到原生连接程序");
}

namespace {

const char* const BUNDLE_NAMES[] = {"Codex.app", "ChatGPT.app"};

// `path` lies inside `root`: every component of root starts path (a whole-component prefix).
bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// The kinds that concern a single bundle: enable() notes them and tries the next candidate. A
// Failure of another kind ends the search.
bool recorded_kind(const Failure& f) {
  return f.kind() == FailureKind::io || f.kind() == FailureKind::plist || f.kind() == FailureKind::command;
}

}  // namespace

DesktopIntegration::DesktopIntegration(const HostPaths& p, Commands& c)
    : paths(p), commands(c), app_roots{"/Applications", p.home / "Applications"}, executable(own_executable()),
      packaged(build::PACKAGED) {}

bj::object DesktopIntegration::enable() {
  if (!packaged) throw Refusal("请安装雁屏 Mac 组件后启用桌面共享入口");
  std::error_code ec;
  fs::path wrapper = fs::canonical(executable, ec);
  if (ec) throw Failure(FailureKind::io, "Cannot resolve " + executable.string() + ": " + ec.message(), ec.value());
  std::vector<fs::path> roots;
  for (const auto& root : app_roots) {
    // inside() compares components as text, so both sides must be canonical: with the root
    // "/Applications", "/Applications/X.app/m" is inside and "/Applications2/X.app/m" is not.
    auto r = fs::canonical(root, ec);
    if (!ec) roots.push_back(r);  // a missing root holds nothing
  }
  bool placed = false;
  for (const auto& root : roots) placed = placed || inside(wrapper, root);
  if (!placed) throw Refusal("请先将雁屏移到应用程序目录，再启用共享入口");

  std::vector<std::string> failures;
  for (const auto& root : roots) {
    for (const char* name : BUNDLE_NAMES) {
      fs::path candidate = root / name;
      // An absent bundle adds nothing to `failures`, which is how the end tells "nothing
      // installed" from "installed but not usable".
      if (!fs::is_directory(candidate, ec)) continue;
      fs::path cli;
      try {
        cli = app_cli(candidate, commands);
      } catch (const Refusal& r) {
        failures.push_back(candidate.string() + ": " + r.what());
        continue;
      } catch (const Failure& f) {
        if (!recorded_kind(f)) throw;
        failures.push_back(candidate.string() + ": " + f.what());
        continue;
      }
      fs::path bundle = fs::canonical(candidate, ec);
      if (ec) throw Failure(FailureKind::io, "Cannot resolve " + candidate.string() + ": " + ec.message(), ec.value());
      // The object is written whole, so other keys of an earlier desktop.json are lost. It is
      // reached only after verification, so an enable() that finds no usable app leaves the old
      // record as it was.
      save_desktop_config(paths, bj::object{{"enabled", true}, {"app", bundle.string()}, {"cli", cli.string()},
                                            {"wrapper", wrapper.string()}});
      return {{"status", "configured"},
              {"message", "请通过雁屏打开 Codex；已有窗口和任务保持运行，下次启动时接入共享服务。"}};
    }
  }
  if (failures.empty()) throw Refusal("请先将官方 Codex.app 或包含 Codex 的 ChatGPT.app 安装到应用程序目录");
  std::string joined;
  for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
  throw Refusal("未找到可用的官方 Codex 连接程序：" + joined);
}

bj::object DesktopIntegration::open_desktop() {
  bj::object config = read_desktop_config(paths);
  const bj::value* enabled = config.if_contains("enabled");
  // Missing, not a boolean and false all count as not enabled, so the empty object from an absent
  // desktop.json ends here too.
  if (!enabled || !enabled->is_bool() || !enabled->get_bool()) throw Refusal("请先启用桌面共享入口");
  const bj::value* app = config.if_contains("app");
  const bj::value* wrapper = config.if_contains("wrapper");
  // An entry edited by hand: the owner's way out is the same as for a moved component.
  if (!app || !app->is_string() || app->get_string().empty()) throw Refusal("桌面共享入口配置无法读取，请重新确认设置");
  fs::path app_path(std::string(app->get_string()));
  // Called for its checks alone: the bundle may have changed since enable(), and a throw here
  // stops the launch. The returned path is dropped.
  app_cli(app_path, commands);
  std::string wrapper_path = wrapper && wrapper->is_string() ? std::string(wrapper->get_string()) : "";
  std::error_code ec;
  // A missing path gives false, so a wrapper that has gone is refused before the app is told to
  // use it.
  if (wrapper_path.empty() || !fs::is_regular_file(wrapper_path, ec))
    throw Refusal("雁屏组件已移动，请重新启用共享入口");
  const std::string program = "/usr/bin/open";
  std::vector<std::string> args{"-a", app_path.string(), "--env", "CODEX_CLI_PATH=" + wrapper_path};
  CommandResult r = commands.run(program, args, std::chrono::seconds(60));
  if (r.status != 0) throw_command_failed(program, args, r.status);
  return {{"status", "opening"}, {"message", "正在打开 Codex；已有窗口保持原状，任务不会被关闭。"}};
}

void DesktopIntegration::disable() {
  bj::object config = read_desktop_config(paths);
  // Without this return, disabling an entry that was never set up would create desktop.json.
  if (config.empty()) return;
  config["enabled"] = false;
  save_desktop_config(paths, config);
}

}  // namespace velmora
