#pragma once
// A private D-Bus daemon for one test and stand-ins of the services on it (bus_stand_ins.py), so no
// bus of the machine is touched. Header-only; processes are ended (SIGTERM, then waited for) when the
// objects go.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

// A child process, ended and reaped on destruction.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env = {}, bool quiet = false) {
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      if (quiet) {
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 2);
      }
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  pid_t pid_ = -1;
};

inline bool python_dbus_available() {
  return std::system("/usr/bin/python3 -c 'import dbus, dbus.mainloop.glib, gi.repository.GLib' 2>/dev/null") == 0 &&
         std::system("command -v dbus-daemon >/dev/null 2>&1") == 0;
}

// The lines of a stand-in's log so far.
inline std::vector<std::string> log_lines(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Waits (bounded by `seconds`) until the log holds `count` lines containing `needle`.
inline bool wait_for_log(const std::filesystem::path& log, const std::string& needle, std::size_t count = 1,
                         double seconds = 15) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    std::size_t n = 0;
    for (const auto& line : log_lines(log))
      if (line.find(needle) != std::string::npos) ++n;
    if (n >= count) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

inline std::size_t count_in_log(const std::filesystem::path& log, const std::string& needle) {
  std::size_t n = 0;
  for (const auto& line : log_lines(log))
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

// A dbus-daemon listening on a socket in `folder`.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& folder)
      : socket_(folder / "bus"), address_("unix:path=" + socket_.string()) {
    std::filesystem::create_directories(folder);
    auto config = folder / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>"
                          << address_
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    daemon_ = std::make_unique<Child>(std::vector<std::string>{"dbus-daemon", "--nofork", "--config-file=" + config.string()},
                                      std::vector<std::pair<std::string, std::string>>{}, true);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!std::filesystem::exists(socket_)) {
      if (std::chrono::steady_clock::now() > end) throw std::runtime_error("private bus did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const std::string& address() const { return address_; }

 private:
  std::filesystem::path socket_;
  std::string address_;
  std::unique_ptr<Child> daemon_;
};

// One stand-in ("logind" or "notifications") on `bus`, logging to `log`; ready when constructed.
class StandIn {
 public:
  StandIn(const PrivateBus& bus, const std::string& role, std::filesystem::path log, bool refuse = false)
      : log_(std::move(log)) {
    const auto script = std::filesystem::path(__FILE__).parent_path() / "bus_stand_ins.py";
    std::vector<std::string> argv = {"/usr/bin/python3", script.string(), role, log_.string()};
    if (refuse) argv.push_back("--refuse");
    child_ = std::make_unique<Child>(argv, std::vector<std::pair<std::string, std::string>>{{"DBUS_STARTER_ADDRESS", bus.address()}});
    if (!wait_for_log(log_, "\"ready\"")) throw std::runtime_error("stand-in " + role + " did not start");
  }
  const std::filesystem::path& log() const { return log_; }

 private:
  std::filesystem::path log_;
  std::unique_ptr<Child> child_;
};

}  // namespace velmora::testing
