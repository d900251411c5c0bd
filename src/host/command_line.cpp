// The command line: the first argument decides whether this is a host command or the desktop
// connector; options are recognised only behind a command word.
#include <sys/stat.h>

#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "desktop/desktop_connector.hpp"
#include "desktop/desktop_integration.hpp"
#include "host/command_words.hpp"
#include "host/control.hpp"
#include "host/login_agent.hpp"
#include "host/host.hpp"
#include "paths/host_paths.hpp"

namespace velmora {

namespace {

const std::set<std::string> COMMAND_WORDS = {"open",      "run",     "status", "stop",    "uninstall",
                                             "enable-autostart", "disable-autostart", "doctor", "pair",
                                             "devices",   "revoke"};

constexpr const char* USAGE =
    "usage: velmora [open | run | status | stop | uninstall | enable-autostart | disable-autostart]\n"
    "               [--managed] [--no-browser] [--thread-id THREAD_ID]\n"
    "       velmora doctor [--json | --bundle FILE]\n"
    "       velmora pair [--no-qr]\n"
    "       velmora devices\n"
    "       velmora revoke NAME|ID [--yes]\n"
    "\n"
    "Velmora host: carries a paired phone's encrypted connection to the Codex desktop app on this computer.\n"
    "\n"
    "commands:\n"
    "  open               start the background service if needed and open the console (default)\n"
    "  run                run the service in the foreground\n"
    "  status             print the running service's status\n"
    "  stop               stop the running service\n"
    "  uninstall          switch the desktop sharing entry and the login service off, stop the service\n"
    "  enable-autostart   start the service at login\n"
    "  disable-autostart  do not start the service at login\n"
    "  doctor             check, step by step, what a phone's connection needs; exit status 0 when\n"
    "                     nothing failed\n"
    "  pair               show a pairing QR code here and approve the phone that claims it\n"
    "  devices            list the paired phones\n"
    "  revoke NAME|ID     revoke a paired phone\n"
    "options (used by run):\n"
    "  --managed          started by the login service\n"
    "  --no-browser       do not open the console in the browser\n"
    "  --thread-id ID     only accept a desktop instance that has this thread loaded\n"
    "options of the other commands:\n"
    "  --json             doctor: the report as one JSON object\n"
    "  --bundle FILE      doctor: write a support archive (report, status, logs, settings, versions,\n"
    "                     limits) with every secret removed\n"
    "  --no-qr            pair: print the offer's JSON instead of the QR code\n"
    "  --yes              revoke: do not ask for confirmation\n";

// Not derived from std::exception: main() catches it around parse() alone and turns it into exit
// status 2.
struct UsageError {};

struct Parsed {
  std::string command;
  RunOptions run;
  bool help = false;
  bool json = false;                   // doctor
  std::optional<std::string> bundle;   // doctor
  bool no_qr = false;                  // pair
  bool yes = false;                    // revoke
  std::optional<std::string> target;   // revoke: the device's name or id
};

Parsed parse(const std::vector<std::string>& args) {
  Parsed p;
  p.command = args[0];
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "-h" || a == "--help") p.help = true;
    else if (a == "--managed") p.run.managed = true;
    else if (a == "--no-browser") p.run.open_browser = false;
    else if (a == "--thread-id") {
      if (i + 1 >= args.size()) throw UsageError{};
      p.run.expected_thread = args[++i];
    } else if (a.rfind("--thread-id=", 0) == 0) {
      p.run.expected_thread = a.substr(12);
    } else if (p.command == "doctor" && a == "--json") {
      p.json = true;
    } else if (p.command == "doctor" && a == "--bundle") {
      if (i + 1 >= args.size()) throw UsageError{};
      p.bundle = args[++i];
    } else if (p.command == "pair" && a == "--no-qr") {
      p.no_qr = true;
    } else if (p.command == "revoke" && a == "--yes") {
      p.yes = true;
    } else if (p.command == "revoke" && !a.starts_with("-") && !p.target) {
      p.target = a;
    } else {
      throw UsageError{};  // an undefined option or a surplus argument
    }
  }
  if (p.command == "revoke" && !p.target && !p.help) throw UsageError{};
  if (p.json && p.bundle) throw UsageError{};
  return p;
}

void print_reply(const boost::json::object& reply) { std::cout << json::spaced(reply) << std::endl; }

int dispatch(const Parsed& p) {
  const auto& paths = PATHS();
  if (p.command == "open") {
    open_management();
    return 0;
  }
  if (p.command == "run") return run(p.run);
  if (p.command == "status") {
    print_reply(control(paths.control_socket(), "status"));
    return 0;
  }
  if (p.command == "stop") {
    print_reply(control(paths.control_socket(), "stop"));
    return 0;
  }
  if (p.command == "uninstall") {
    DesktopIntegration(paths).disable();
    autostart(false, paths.home);
    struct stat st {};
    if (::lstat(paths.control_socket().c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) control(paths.control_socket(), "stop");
    return 0;
  }
  if (p.command == "enable-autostart") {
    autostart(true, paths.home);
    std::error_code ec;
    if (std::filesystem::exists(paths.control_socket(), ec)) control(paths.control_socket(), "handoff");
    return 0;
  }
  if (p.command == "disable-autostart") {
    autostart(false, paths.home);
    return 0;
  }
  if (p.command == "doctor") return doctor_command(paths, p.json, p.bundle);
  if (p.command == "pair") return pair_command(paths, p.no_qr);
  if (p.command == "devices") return devices_command(paths);
  if (p.command == "revoke") return revoke_command(paths, *p.target, p.yes);
  throw Refusal("Unknown command " + p.command);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // From here on args[0] exists, which parse() relies on.
  if (args.empty()) args.push_back("open");
  const auto& first = args[0];
  if (first == "-h" || first == "--help") {
    std::cout << USAGE;
    return 0;
  }
  // This also takes a misspelt command or an option in first place: "--managed" alone goes to
  // proxy(), not to parse().
  if (!COMMAND_WORDS.count(first)) {
    // Any other first argument: started by the Codex app as its command-line program.
    try {
      proxy(args);
      return 0;
    } catch (const std::exception& e) {
      std::cerr << e.what() << std::endl;
      return 1;
    }
  }
  Parsed parsed;
  try {
    parsed = parse(args);
  } catch (const UsageError&) {
    std::cerr << USAGE;
    return 2;
  }
  if (parsed.help) {
    std::cout << USAGE;
    return 0;
  }
  try {
    return dispatch(parsed);
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
}

}  // namespace velmora
