#pragma once
// Starts the real desktop app server (`codex app-server --listen unix://<socket>`, installed by
// scripts/setup under .cache/npm) with a test home, waits until its socket accepts connections, and
// stops it again. Header-only so the benchmarks can use it too.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/system.hpp"

extern char** environ;

namespace velmora::testing {

// The codex program: $VELMORA_CODEX_BIN, else node_modules/.bin/codex under $VELMORA_NPM_DIR or the
// repository's .cache/npm. None when it is not installed.
inline std::optional<std::filesystem::path> real_app_server_program(const std::filesystem::path& repo_root) {
  std::vector<std::filesystem::path> candidates;
  if (const char* bin = std::getenv("VELMORA_CODEX_BIN"); bin && *bin) candidates.emplace_back(bin);
  if (const char* npm = std::getenv("VELMORA_NPM_DIR"); npm && *npm)
    candidates.push_back(std::filesystem::path(npm) / "node_modules" / ".bin" / "codex");
  candidates.push_back(repo_root / ".cache" / "npm" / "node_modules" / ".bin" / "codex");
  for (const auto& c : candidates)
    if (::access(c.c_str(), X_OK) == 0) return c;
  return std::nullopt;
}

class RealAppServer {
 public:
  // Starts the server with HOME set to `home` (output appended to home/server.log) and waits until
  // `socket` accepts a connection, at most `limit`. Throws std::runtime_error when it exits or the
  // limit passes first.
  RealAppServer(const std::filesystem::path& program, const std::filesystem::path& home,
                std::filesystem::path socket, std::chrono::seconds limit = std::chrono::seconds(60))
      : socket_(std::move(socket)) {
    auto started = std::chrono::steady_clock::now();
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "HOME=", 5) != 0) env_text.emplace_back(*e);
    env_text.push_back("HOME=" + home.string());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program_text = program.string();
    std::string listen = "unix://" + socket_.string();
    std::vector<std::string> args_text{program_text, "app-server", "--listen", listen};
    std::vector<char*> argv;
    for (auto& a : args_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::string log = (home / "server.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = ::posix_spawn(&pid_, program_text.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + program_text + ": " + std::strerror(rc));
    try {
      wait_until_ready(started + limit);
    } catch (...) {
      stop();
      throw;
    }
    startup_time = std::chrono::steady_clock::now() - started;
  }

  ~RealAppServer() { stop(); }
  RealAppServer(const RealAppServer&) = delete;
  RealAppServer& operator=(const RealAppServer&) = delete;

  const std::filesystem::path& socket() const { return socket_; }
  pid_t pid() const { return pid_; }
  // From the start of the process until its socket accepted a connection.
  std::chrono::steady_clock::duration startup_time{};
  // Whether the server made its socket path a symbolic link (seen at readiness).
  bool socket_was_symlink = false;

  // Ends the server (SIGTERM, then waits for it) and removes what it may leave behind: the socket
  // its link pointed at, with its lock file.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    std::error_code ec;
    if (link_target_) {
      std::filesystem::remove(*link_target_, ec);
      std::filesystem::remove(link_target_->string() + ".lock", ec);
    }
  }

 private:
  static bool accepts(const std::filesystem::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) {
      ::close(fd);
      throw std::runtime_error("socket path too long: " + text);
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
  }

  // Waits on inotify events in the socket's folder (and the link target's folder, once known) and on
  // the child's exit through a pidfd; no fixed sleeps.
  void wait_until_ready(std::chrono::steady_clock::time_point deadline) {
    int notify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (notify < 0) throw std::runtime_error("inotify_init1 failed");
    const uint32_t events = IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE;
    ::inotify_add_watch(notify, socket_.parent_path().c_str(), events);
    int child = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    bool target_watched = false;
    struct Closer {
      int a, b;
      ~Closer() {
        ::close(a);
        if (b >= 0) ::close(b);
      }
    } closer{notify, child};
    for (;;) {
      std::error_code ec;
      if (std::filesystem::is_symlink(socket_, ec)) {
        socket_was_symlink = true;
        auto target = std::filesystem::read_symlink(socket_, ec);
        if (!ec) {
          link_target_ = target.is_absolute() ? target : socket_.parent_path() / target;
          if (!target_watched && ::inotify_add_watch(notify, link_target_->parent_path().c_str(), events) >= 0)
            target_watched = true;
        }
      }
      if (std::filesystem::exists(socket_, ec) && accepts(socket_)) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("the app server exited before it answered");
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("the app server did not become ready in time");
      // A socket file can exist before its server listens, and listening makes no inotify event: then
      // look again shortly. Without a pidfd the child is checked at the same pace.
      bool waiting_for_listen = std::filesystem::exists(socket_, ec) || child < 0;
      int timeout = static_cast<int>(waiting_for_listen ? std::min<long>(left.count(), 20) : left.count());
      pollfd fds[2] = {{notify, POLLIN, 0}, {child, POLLIN, 0}};
      ::poll(fds, child >= 0 ? 2 : 1, timeout);
      char drain[4096];
      while (::read(notify, drain, sizeof drain) > 0) {
      }
    }
  }

  std::filesystem::path socket_;
  pid_t pid_ = -1;
  std::optional<std::filesystem::path> link_target_;
};

// A test home outside /tmp (the server refuses some of its set-up there): a fresh folder beside the
// test program, removed afterwards.
class BuildHome {
 public:
  BuildHome() {
    std::string pattern = (own_executable().parent_path() / "hmXXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~BuildHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  BuildHome(const BuildHome&) = delete;
  BuildHome& operator=(const BuildHome&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace velmora::testing
