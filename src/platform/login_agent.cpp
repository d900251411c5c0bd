/*
 * Describes and drives the per-user login service, for launchd and for systemd, behind the
 * AgentBackend interface. Each backend fixes its names and file path when it is made; content()
 * only renders the agent file's text, and the service's state is asked for and changed by running
 * launchctl or systemctl through Commands. The caller has to write the file before activate(),
 * because the service manager loads it from disk there. A backend keeps a reference to the
 * Commands it was given, which must outlive it.
 */
#include "platform/login_agent.hpp"

#include <boost/json.hpp>
#include <algorithm>
#include <vector>

#include "common/encoding.hpp"
#include "common/errors.hpp"

namespace velmora {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Appends one value and, for a container, everything inside it, one tab deeper per level:
// {"a":[1]} puts <dict> at the margin, <key> and <array> after one tab and <integer> after two.
// Null and floating-point values end in the default case and throw, even when part of the text is
// already in `out`.
void write_value(std::string& out, const bj::value& value, int depth) {
  std::string indent(static_cast<std::size_t>(depth), '\t');
  switch (value.kind()) {
    case bj::kind::object: {
      const auto& object = value.get_object();
      // A JSON object is walked in insertion order, so the keys are sorted to make the bytes
      // independent of how it was built. The launchd agent's keys come out as KeepAlive, Label,
      // ProgramArguments, RunAtLoad, ThrottleInterval.
      std::vector<std::string> keys;
      for (const auto& member : object) keys.emplace_back(member.key());
      std::sort(keys.begin(), keys.end());
      out += indent + "<dict>\n";
      for (const auto& key : keys) {
        out += indent + "\t<key>" + markup_escaped(key, Markup::text) + "</key>\n";
        write_value(out, object.at(key), depth + 1);
      }
      out += indent + "</dict>\n";
      break;
    }
    case bj::kind::array:
      out += indent + "<array>\n";
      for (const auto& item : value.get_array()) write_value(out, item, depth + 1);
      out += indent + "</array>\n";
      break;
    case bj::kind::string: out += indent + "<string>" + markup_escaped(value.get_string(), Markup::text) + "</string>\n"; break;
    case bj::kind::bool_: out += indent + (value.get_bool() ? "<true/>\n" : "<false/>\n"); break;
    case bj::kind::int64: out += indent + "<integer>" + std::to_string(value.get_int64()) + "</integer>\n"; break;
    // Boost.JSON gives unsigned numbers a kind of their own; both kinds are written as plain
    // decimal digits.
    case bj::kind::uint64: out += indent + "<integer>" + std::to_string(value.get_uint64()) + "</integer>\n"; break;
    default: throw Failure(FailureKind::plist, "Value has no property-list form");
  }
}

// Hands the exit status back unjudged, for callers to whom a non-zero status is an answer or does
// not matter.
CommandResult run(Commands& commands, const std::string& program, const std::vector<std::string>& args) {
  return commands.run(program, args, std::chrono::seconds(60));
}

// For steps that have to succeed: a non-zero status throws, so the caller's later steps do not
// run.
void run_checked(Commands& commands, const std::string& program, const std::vector<std::string>& args) {
  auto r = run(commands, program, args);
  if (r.status != 0) throw_command_failed(program, args, r.status);
}

// Names the service in two ways: bootstrap takes the domain and the file, the other commands take
// the target. With uid 501 and label "x" the domain is gui/501 and the target gui/501/x.
class LaunchdAgent final : public AgentBackend {
 public:
  LaunchdAgent(const fs::path& home, std::string label, uid_t uid, Commands& commands)
      : file_(home / "Library" / "LaunchAgents" / (label + ".plist")), label_(std::move(label)),
        domain_("gui/" + std::to_string(uid)), target_(domain_ + "/" + label_), commands_(commands) {}

  fs::path file() const override { return file_; }

  // The program and its arguments are separate array entries, so a path with spaces needs no
  // quoting, only the XML escaping done in write_value.
  std::string content(const fs::path& executable) const override {
    bj::object agent{{"Label", label_},
                     {"ProgramArguments", bj::array{bj::value(executable.string()), "run", "--no-browser", "--managed"}},
                     {"RunAtLoad", true},
                     {"KeepAlive", bj::object{{"UnsuccessfulExit", true}}},
                     {"ThrottleInterval", 15}};
    return plist_xml(agent);
  }

  bool loaded() override {
    auto r = run(commands_, LAUNCHCTL, {"print", target_});
    if (r.status == 0) return true;
    if (r.status == 113) return false;  // launchd: no such service
    throw Failure(FailureKind::command, "Cannot inspect background service", r.status);
  }

  void unload() override { run_checked(commands_, LAUNCHCTL, {"bootout", target_}); }

  void activate(bool was_loaded) override {
    // Has to come first: deactivate() leaves the label disabled, and launchd refuses to bootstrap
    // a disabled service.
    run_checked(commands_, LAUNCHCTL, {"enable", target_});
    if (was_loaded)
      run_checked(commands_, LAUNCHCTL, {"kickstart", target_});
    else
      run_checked(commands_, LAUNCHCTL, {"bootstrap", domain_, file_.string()});
  }

  // Sends the same command as unload(), but a non-zero status is ignored here and does not throw.
  void release_managed_run() override { run(commands_, LAUNCHCTL, {"bootout", target_}); }

  // If remove_file throws, the label is not disabled. Disabling only affects later loading, so a
  // service that is running goes on.
  void deactivate(const std::function<void()>& remove_file) override {
    remove_file();
    run_checked(commands_, LAUNCHCTL, {"disable", target_});
  }

 private:
  static constexpr const char* LAUNCHCTL = "/bin/launchctl";
  // Members are initialised in this order, whatever the constructor's list says: file_ uses the
  // label before label_ moves it away, and target_ is joined from domain_ and label_.
  fs::path file_;
  std::string label_, domain_, target_;
  Commands& commands_;
};

// systemd reads ExecStart words with C-like quoting; "%" starts a specifier and "$" a variable.
std::string unit_word(const std::string& word) {
  // The outer quotes keep a path with spaces one word, and doubling "%" makes systemd read it
  // literally: /opt/a b/50% becomes "/opt/a b/50%%".
  std::string out = "\"";
  for (char c : word) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

// Each command carries --user, so it reaches the user's own service manager and not the
// system-wide one.
class SystemdUserAgent final : public AgentBackend {
 public:
  SystemdUserAgent(const fs::path& home, std::string label, Commands& commands, std::string systemctl)
      : unit_(label + ".service"), file_(home / ".config" / "systemd" / "user" / unit_), commands_(commands),
        systemctl_(std::move(systemctl)) {}

  fs::path file() const override { return file_; }

  // `enable` reads the [Install] section: WantedBy is what ties the unit to the start of the
  // user's session, and without it there would be nothing to link.
  std::string content(const fs::path& executable) const override {
    return "[Unit]\n"
           "Description=Velmora host: carries a paired phone's connection to the Codex desktop app\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" + unit_word(executable.string()) + " run --no-browser --managed\n"
           "Restart=on-failure\n"
           "RestartSec=15\n"
           "\n"
           "[Install]\n"
           "WantedBy=default.target\n";
  }

  bool loaded() override {
    // is-active: 0 active; 3 inactive, failed or unknown (4 on some versions for an unknown unit).
    auto r = run(commands_, systemctl_, {"--user", "is-active", "--quiet", unit_});
    if (r.status == 0) return true;
    if (r.status == 3 || r.status == 4) return false;
    throw Failure(FailureKind::command, "Cannot inspect background service", r.status);
  }

  // Ends the running service but leaves the unit enabled, so it starts again at the next login
  // unless deactivate() is called too.
  void unload() override { run_checked(commands_, systemctl_, {"--user", "stop", unit_}); }

  void activate(bool was_loaded) override {
    // Makes the manager read the file just written; otherwise `start` could use a definition it
    // loaded earlier.
    run_checked(commands_, systemctl_, {"--user", "daemon-reload"});
    run_checked(commands_, systemctl_, {"--user", "enable", unit_});
    // `start` leaves a running unit alone, as kickstart does; a restart would end the very service
    // that may be asking (a managed service's console).
    run_checked(commands_, systemctl_, {"--user", "start", unit_});
    (void)was_loaded;
  }

  void release_managed_run() override {}

  void deactivate(const std::function<void()>& remove_file) override {
    // systemctl disables only a unit whose file it can still read.
    std::error_code ec;
    // Without a file the disable step is skipped, so switching off twice still reaches the steps
    // below. An error from the check also counts as no file.
    if (fs::exists(file_, ec)) run_checked(commands_, systemctl_, {"--user", "disable", unit_});
    remove_file();
    // Comes after the removal, so that the manager notices that the file is gone.
    run_checked(commands_, systemctl_, {"--user", "daemon-reload"});
  }

 private:
  // Must be declared before file_, whose path is built from it.
  std::string unit_;
  fs::path file_;
  Commands& commands_;
  std::string systemctl_;
};

}  // namespace

// The text is built in a local string, so when write_value throws, the caller gets no partial
// document.
std::string plist_xml(const bj::value& value) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  write_value(out, value, 0);
  return out + "</plist>\n";
}

std::unique_ptr<AgentBackend> launchd_agent(const fs::path& home, const std::string& label, uid_t uid,
                                            Commands& commands) {
  return std::make_unique<LaunchdAgent>(home, label, uid, commands);
}

std::unique_ptr<AgentBackend> systemd_user_agent(const fs::path& home, const std::string& label, Commands& commands,
                                                 std::string systemctl) {
  return std::make_unique<SystemdUserAgent>(home, label, commands, std::move(systemctl));
}

}  // namespace velmora
