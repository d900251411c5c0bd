#include "host/doctor.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <sstream>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "files/lan_transfer.hpp"
#include "desktop/desktop_discovery.hpp"
#include "host/bounded_call.hpp"
#include "host/control.hpp"
#include "host/host_state.hpp"
#include "host/relay_probe.hpp"
#include "identity/device_store.hpp"
#include "platform/commands.hpp"
#include "platform/interfaces.hpp"
#include "platform/login_agent.hpp"
#include "platform/secret_items.hpp"
#include "platform/system.hpp"

namespace velmora {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

bool DoctorReport::failed() const {
  for (const auto& c : checks)
    if (c.status == CheckStatus::fail) return true;
  return false;
}

std::string home_relative(const std::filesystem::path& path, const std::filesystem::path& home) {
  std::string text = path.string();
  std::string prefix = home.string();
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (prefix.size() > 1 && text.starts_with(prefix) && (text.size() == prefix.size() || text[prefix.size()] == '/'))
    return "~" + text.substr(prefix.size());
  return text;
}

namespace {

const char* status_name(CheckStatus s) {
  switch (s) {
    case CheckStatus::ok: return "ok";
    case CheckStatus::warn: return "warn";
    case CheckStatus::fail: return "fail";
    case CheckStatus::skip: return "skip";
  }
  return "fail";
}

const char* mark(CheckStatus s) {
  switch (s) {
    case CheckStatus::ok: return "✓";
    case CheckStatus::warn: return "!";
    case CheckStatus::fail: return "✗";
    case CheckStatus::skip: return "-";
  }
  return "✗";
}

const char* TIMED_OUT = "未在 5 秒内得到回答";

// Files the host itself writes in the host folder.
const std::set<std::string> HOST_FILES = {"run.lock",     "control.sock", "service.log", "console-handoff.json",
                                          "desktop.json", "lan.crt",      "lan.key",     "console-link.html",
                                          "device-contacts.json", "keep-awake.json"};

// What the checks share: the paths, the running service's status record, the deadline.
class Doctor {
 public:
  explicit Doctor(const HostPaths& paths) : paths_(paths), deadline_(Clock::now() + DOCTOR_TOTAL_BOUND) {}

  DoctorReport run() {
    service();
    login_service();
    folder_modes();
    secret_store();
    desktop();
    relay();
    lan_addresses();
    devices();
    lingering();
    return std::move(report_);
  }

 private:
  Clock::duration bound() const {
    return std::max(Clock::duration::zero(), std::min<Clock::duration>(DOCTOR_STEP_BOUND, deadline_ - Clock::now()));
  }

  DoctorCheck& add(std::string id, std::string title, CheckStatus status, std::string found, std::string advice = "") {
    report_.checks.push_back(DoctorCheck{std::move(id), std::move(title), status, std::move(found), std::move(advice)});
    return report_.checks.back();
  }

  std::string tilde(const std::filesystem::path& p) const { return home_relative(p, paths_.home); }

  void service() {
    const char* title = "后台服务";
    try {
      auto reply = call_within(bound(), [socket = paths_.control_socket()] { return control(socket, "status"); });
      if (!reply) {
        add("service", title, CheckStatus::fail, std::string("控制接口") + TIMED_OUT, "重新启动后台服务：velmora stop，然后 velmora open");
        return;
      }
      status_ = std::move(*reply);
      const auto* version = status_->if_contains("hostVersion");
      std::string running = version && version->is_string() ? std::string(version->get_string()) : "";
      if (running != HOST_VERSION) {
        add("service", title, CheckStatus::fail,
            "运行中的版本为 " + (running.empty() ? std::string("未知") : running) + "，本程序为 " + HOST_VERSION,
            "运行 velmora open，以本版本替换运行中的后台服务");
        return;
      }
      const auto* managed = status_->if_contains("serviceManaged");
      bool by_login = managed && managed->is_bool() && managed->get_bool();
      add("service", title, CheckStatus::ok,
          std::string("运行中，版本 ") + HOST_VERSION + (by_login ? "，由登录服务启动" : ""));
    } catch (const std::exception& e) {
      if (no_service(e)) {
        add("service", title, CheckStatus::fail, "未运行", "运行 velmora open 启动后台服务");
      } else {
        add("service", title, CheckStatus::fail, std::string("控制接口无法使用：") + e.what(),
            "重新启动后台服务：velmora stop，然后 velmora open");
      }
    }
  }

  void login_service() {
    const char* title = "登录服务";
    auto file = system_agent_file(paths_.home);
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
      add("login", title, CheckStatus::warn, "未安装，登录后不会自动启动",
          "需要登录后自动连接时，在控制台安装，或运行 velmora enable-autostart");
      return;
    }
    try {
      auto loaded = call_within(bound(), [home = paths_.home] { return system_agent(home)->loaded(); });
      if (!loaded) {
        add("login", title, CheckStatus::fail, std::string("已安装（") + tilde(file) + "），服务管理器" + TIMED_OUT,
            "稍后再试；仍然如此时重新运行 velmora enable-autostart");
      } else if (*loaded) {
        add("login", title, CheckStatus::ok, std::string("已安装并已加载（") + tilde(file) + "）");
      } else {
        add("login", title, CheckStatus::fail, std::string("已安装但未加载（") + tilde(file) + "）",
            "运行 velmora enable-autostart 重新加载");
      }
    } catch (const std::exception& e) {
      add("login", title, CheckStatus::fail, std::string("已安装，无法查询加载状态：") + e.what(),
          "运行 velmora enable-autostart 重新加载");
    }
  }

  // The host folder 0700 and every file in it without group or other access.
  void folder_modes() {
    const char* title = "主机目录权限";
    struct stat st {};
    if (::lstat(paths_.host.c_str(), &st) != 0) {
      add("folder", title, CheckStatus::fail, tilde(paths_.host) + " 不存在", "运行 velmora open 创建");
      return;
    }
    std::vector<std::string> wrong;
    std::vector<std::string> fixes;
    auto octal = [](mode_t m) {
      char text[8];
      std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(m & 07777));
      return std::string(text);
    };
    if (!S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700 || st.st_uid != ::geteuid()) {
      wrong.push_back(tilde(paths_.host) + " 为 " + octal(st.st_mode) + "（应为 0700）");
      fixes.push_back("chmod 700 \"" + tilde(paths_.host) + "\"");
    }
    std::error_code ec;
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(paths_.host, ec)) {
      struct stat fs {};
      if (::lstat(entry.path().c_str(), &fs) != 0) continue;
      ++files;
      if (S_ISDIR(fs.st_mode) || S_ISLNK(fs.st_mode)) continue;
      // The host's own files are for the owner alone; the owner's settings (relay.json) may be
      // readable by others, but no one else may change where the phone's connection goes.
      const bool own = HOST_FILES.count(entry.path().filename().string()) || entry.path().extension() == ".tmp";
      if ((fs.st_mode & (own ? 077 : 022)) != 0 || fs.st_uid != ::geteuid()) {
        wrong.push_back(tilde(entry.path()) + " 为 " + octal(fs.st_mode) + (own ? "（应为 0600）" : "（其他用户不应可写）"));
        fixes.push_back(std::string(own ? "chmod 600" : "chmod go-w") + " \"" + tilde(entry.path()) + "\"");
      }
    }
    if (wrong.empty()) {
      add("folder", title, CheckStatus::ok, tilde(paths_.host) + " 为 0700，其中 " + std::to_string(files) + " 个文件的权限无误");
      return;
    }
    std::string found, advice;
    for (const auto& w : wrong) found += (found.empty() ? "" : "；") + w;
    for (const auto& f : fixes) advice += (advice.empty() ? "运行 " : "；") + f;
    add("folder", title, CheckStatus::fail, found, advice);
  }

  // Reads the identity item; never creates one.
  void secret_store() {
    const std::string store = SECRET_STORE_NAME;
    const std::string title = "系统" + store;
    try {
      auto data = call_within(bound(), [] {
        return system_secret_items().read(SERVICE, IDENTITY_ACCOUNT);
      });
      if (!data) {
        add("identity", title, CheckStatus::fail, store + TIMED_OUT,
            "解锁" + store + "，或在系统提示时允许雁屏访问");
        return;
      }
      if (!*data) {
        add("identity", title, CheckStatus::fail, store + "可用，但其中没有雁屏的身份",
            "运行 velmora open，后台服务在连接服务配置可用时创建身份");
        return;
      }
      auto record = decode_identity_record(**data);
      const auto* id = record.if_contains("hostId");
      host_id_ = id && id->is_string() ? std::string(id->get_string()) : "";
      add("identity", title, CheckStatus::ok, store + "可用，身份已存在（主机 " + host_id_ + "）");
    } catch (const std::exception& e) {
      add("identity", title, CheckStatus::fail, std::string("无法读取身份：") + e.what(),
          "解锁" + store + "，或在系统提示时允许雁屏访问；然后重新运行 velmora doctor");
    }
  }

  void desktop() {
    const char* title = "桌面应用服务";
    try {
      auto pass = call_within(bound(), [home = paths_.home, step = bound()] {
        auto candidates = discover(home);
        boost::asio::io_context io;
        ProbeBounds bounds;
        bounds.total = step;
        std::vector<ProbeResult> results;
        boost::asio::co_spawn(io, probe_all(candidates, bounds), [&](std::exception_ptr e, std::vector<ProbeResult> r) {
          if (e) std::rethrow_exception(e);
          results = std::move(r);
        });
        io.run();
        return std::make_pair(std::move(candidates), std::move(results));
      });
      if (!pass) {
        add("desktop", title, CheckStatus::fail, std::string("探测") + TIMED_OUT, "重新打开桌面应用");
        return;
      }
      auto& [candidates, results] = *pass;
      std::string list;
      for (const auto& r : results) {
        list += (list.empty() ? "" : "；") + tilde(r.endpoint.socket_path) + " " +
                (r.error ? std::string("无回应（") + std::string(to_string(*r.error)) + "）" : "版本 " + r.version);
      }
      if (candidates.empty()) {
        add("desktop", title, CheckStatus::fail, "没有找到桌面应用服务",
            "打开桌面应用；若已打开，在控制台启用桌面共享入口后重新打开它");
        return;
      }
      try {
        auto chosen = choose(results, std::nullopt);
        add("desktop", title, CheckStatus::ok,
            std::to_string(candidates.size()) + " 个候选（" + list + "），已选用 " + tilde(chosen.endpoint.socket_path) +
                "，版本 " + chosen.version);
      } catch (const Failure&) {
        add("desktop", title, CheckStatus::fail, std::to_string(candidates.size()) + " 个候选，无法确认唯一实例（" + list + "）",
            results.size() < 2 ? "重新打开桌面应用" : "只保留一个桌面应用实例");
      }
    } catch (const std::exception& e) {
      add("desktop", title, CheckStatus::fail, std::string("探测失败：") + e.what(), "重新打开桌面应用");
    }
  }

  void relay() {
    std::filesystem::path file = paths_.relay_config();
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) file = resource_folder() / "release_relay.json";
    if (!std::filesystem::exists(file, ec)) {
      add("relay.config", "连接服务配置", CheckStatus::fail, "没有 relay.json，也没有随程序发布的配置",
          "在 " + tilde(paths_.relay_config()) + " 写入 {\"origin\": \"https://…\"}");
      skip_relay_steps("没有连接服务配置");
      return;
    }
    RelayAddress address;
    std::string origin;
    try {
      auto text = read_file(file);
      if (!text) throw Failure(FailureKind::io, "文件不见了");
      auto config = json::parse(*text);
      const auto* o = config.is_object() ? config.as_object().if_contains("origin") : nullptr;
      if (!o || !o->is_string()) throw Refusal("Invalid relay configuration");
      origin = std::string(o->get_string());
      address = relay_address(origin);
    } catch (const std::exception& e) {
      add("relay.config", "连接服务配置", CheckStatus::fail, tilde(file) + " 无法使用：" + e.what(),
          "修正 " + tilde(file) + "：{\"origin\": \"https://…\"}");
      skip_relay_steps("连接服务配置无法使用");
      return;
    }
    add("relay.config", "连接服务配置", CheckStatus::ok, origin + "（" + tilde(file) + "）");
    std::string target = "/v2/hosts/" + (host_id_.empty() ? std::string("-") : host_id_) + "/connect";
    for (auto& c : probe_relay(address, target, DOCTOR_STEP_BOUND, deadline_)) report_.checks.push_back(std::move(c));
    registered();
  }

  void skip_relay_steps(const std::string& why) {
    static const std::pair<const char*, const char*> STEPS[] = {
        {"relay.resolve", "连接服务域名解析"}, {"relay.tcp", "连接服务 TCP 连接"}, {"relay.tls", "连接服务 TLS 握手"},
        {"relay.upgrade", "连接服务 WebSocket 升级"}, {"relay.registered", "主机在连接服务登记"}};
    for (const auto& [id, title] : STEPS) add(id, title, CheckStatus::skip, why + "，未检查");
  }

  // relayReady and the relay's last word, as the running service reports them.
  void registered() {
    const char* title = "主机在连接服务登记";
    if (!status_) {
      add("relay.registered", title, CheckStatus::skip, "后台服务未运行，未检查");
      return;
    }
    const auto* ready = status_->if_contains("relayReady");
    const auto* error = status_->if_contains("relayError");
    const auto* connection = status_->if_contains("connectionError");
    std::string heard = last_heard();
    if (ready && ready->is_bool() && ready->get_bool()) {
      add("relay.registered", title, CheckStatus::ok, "已连接并登记（relayReady）" + heard);
      return;
    }
    std::string found = "后台服务未连上连接服务";
    if (connection && connection->is_string()) found += "：" + std::string(connection->get_string());
    else if (error && error->is_string()) found += "，上次失败：" + std::string(error->get_string());
    add("relay.registered", title, CheckStatus::fail, found + heard,
        "按上面各步的提示处理；后台服务会自动重连，约一分钟内未恢复时重新启动后台服务");
  }

  // The age of the relay's last message, when the service reports when it was.
  std::string last_heard() const {
    const auto* at = status_ ? status_->if_contains("relayHeardAt") : nullptr;
    if (!at || !at->is_number()) return "";
    double then = at->to_number<double>();
    double age = wall_seconds() - then;
    if (age < 0) age = 0;
    return "，" + std::to_string(static_cast<long long>(age)) + " 秒前收到连接服务的最后一条消息";
  }

  void lan_addresses() {
    const char* title = "局域网下载地址";
    try {
      auto listing = call_within(bound(), [] {
        return system_commands().run(interface_listing_program(), {}, std::chrono::duration_cast<std::chrono::milliseconds>(DOCTOR_STEP_BOUND));
      });
      if (!listing) {
        add("lan", title, CheckStatus::warn, std::string("网络接口列表") + TIMED_OUT, "文件下载仍可经连接服务中转");
        return;
      }
      auto addresses = private_addresses(listing->out);
      if (addresses.empty()) {
        add("lan", title, CheckStatus::warn, "没有私有局域网地址，手机下载文件将经连接服务中转",
            "手机与电脑连到同一局域网时下载更快");
        return;
      }
      std::string list;
      for (const auto& a : addresses) list += (list.empty() ? "" : ", ") + a;
      add("lan", title, CheckStatus::ok, list);
    } catch (const std::exception& e) {
      add("lan", title, CheckStatus::warn, std::string("无法列出网络接口：") + e.what(), "文件下载仍可经连接服务中转");
    }
  }

  // Each paired device, with its last contact when the service keeps one.
  void devices() {
    if (!status_) {
      add("devices", "已配对手机", CheckStatus::skip, "后台服务未运行，未检查");
      return;
    }
    const auto* list = status_->if_contains("devices");
    if (!list || !list->is_array() || list->as_array().empty()) {
      add("devices", "已配对手机", CheckStatus::warn, "还没有配对的手机", "运行 velmora pair，或在控制台添加手机");
      return;
    }
    for (const auto& item : list->as_array()) {
      const auto* device = item.if_object();
      if (!device) continue;
      auto text = [&](const char* key) {
        const auto* v = device->if_contains(key);
        return v && v->is_string() ? std::string(v->get_string()) : std::string();
      };
      add("device", "手机 " + text("name"), CheckStatus::ok, "编号 " + text("id") + "，" + last_contact_text(*device));
    }
  }

  void lingering() {
#if defined(__linux__)
    // Over SSH without a graphical login, the user's services end with the last session unless
    // lingering is on.
    if (!std::getenv("SSH_CONNECTION") && !std::getenv("SSH_TTY")) return;
    const char* title = "注销后保持运行（lingering）";
    try {
      auto answer = call_within(bound(), [] {
        return system_commands().run("/usr/bin/loginctl",
                                     {"show-user", std::to_string(::getuid()), "--property=Linger", "--value"},
                                     std::chrono::duration_cast<std::chrono::milliseconds>(DOCTOR_STEP_BOUND));
      });
      if (!answer) {
        add("linger", title, CheckStatus::warn, std::string("loginctl ") + TIMED_OUT);
        return;
      }
      std::string value = answer->out.substr(0, answer->out.find('\n'));
      if (answer->status == 0 && value == "yes") {
        add("linger", title, CheckStatus::ok, "已开启，登录服务在注销后继续运行");
      } else {
        add("linger", title, CheckStatus::warn, "未开启，断开 SSH 后登录服务会随之停止",
            "运行 loginctl enable-linger " + std::to_string(::getuid()));
      }
    } catch (const std::exception& e) {
      add("linger", title, CheckStatus::warn, std::string("无法查询：") + e.what());
    }
#endif
  }

  const HostPaths& paths_;
  const Clock::time_point deadline_;
  std::optional<bj::object> status_;  // the running service's status record
  std::string host_id_;
  DoctorReport report_;
};

}  // namespace

std::string last_contact_text(const bj::object& device) {
  // As the service keeps them: `online` while a session is open, else the start and end of the
  // latest session (wall-clock seconds).
  const auto* online = device.if_contains("online");
  if (online && online->is_bool() && online->get_bool()) return "在线";
  for (const char* key : {"lastSessionEnd", "lastSessionStart"}) {
    const auto* at = device.if_contains(key);
    if (!at || !at->is_number()) continue;
    std::time_t when = static_cast<std::time_t>(at->to_number<double>());
    std::tm local{};
    char text[32] = "";
    if (::localtime_r(&when, &local)) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return std::string("最近在线：") + text;
  }
  return "尚无联系记录";
}

DoctorReport run_doctor(const HostPaths& paths) { return Doctor(paths).run(); }

std::string report_text(const DoctorReport& report) {
  std::ostringstream out;
  for (const auto& c : report.checks) {
    out << mark(c.status) << ' ' << c.title << "：" << c.found;
    if (!c.advice.empty()) out << " → " << c.advice;
    out << '\n';
  }
  return out.str();
}

bj::object report_json(const DoctorReport& report) {
  bj::array checks;
  for (const auto& c : report.checks)
    checks.push_back(bj::object{{"id", c.id}, {"title", c.title}, {"status", status_name(c.status)},
                                {"found", c.found}, {"advice", c.advice}});
  return bj::object{{"ok", !report.failed()}, {"checks", std::move(checks)}};
}

}  // namespace velmora
