/*
 * Answers questions about the user, the program's files and other processes from the environment,
 * the password database, the file system, signals and ps. The ps helpers turn a failed run or an
 * exception into nullopt.
 */
#include "platform/system.hpp"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <vector>

#include "common/errors.hpp"

namespace velmora {

std::filesystem::path user_home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* out = nullptr;
  // pw_dir points into buf, so the path is built from it before buf goes out of scope.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir)
    return out->pw_dir;
  throw Failure(FailureKind::io, "Home folder unknown");
}

std::filesystem::path resource_folder(const std::filesystem::path& executable) {
  auto dir = executable.parent_path();
  for (const auto& candidate : {dir, dir / ".." / "share" / "velmora", dir / ".." / "Resources"}) {
    // With an error code, a candidate that cannot be examined counts as absent instead of
    // throwing.
    std::error_code ec;
    if (std::filesystem::exists(candidate / "web" / "index.html", ec)) return candidate.lexically_normal();
  }
  return dir;
}

std::filesystem::path resource_folder() { return resource_folder(own_executable()); }

bool process_alive(pid_t pid) {
  // kill takes zero and negative ids as process groups, which would not answer for one process.
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0;
}

namespace {
std::string trim(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}
}  // namespace

std::optional<long> ps_parent_pid(pid_t pid) {
  try {
    auto r = system_commands().run("/bin/ps", {"-p", std::to_string(pid), "-o", "ppid="}, std::chrono::seconds(5));
    if (r.status != 0) return std::nullopt;
    auto t = trim(r.out);
    if (t.empty()) return std::nullopt;
    std::size_t used = 0;
    long v = std::stol(t, &used, 10);
    // stol stops at the first character it cannot use: "12 x" uses 2 of 4 characters and is
    // rejected.
    if (used != t.size()) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> ps_command(pid_t pid) {
  try {
    auto r = system_commands().run("/bin/ps", {"-p", std::to_string(pid), "-o", "comm="}, std::chrono::seconds(5));
    if (r.status != 0) return std::nullopt;
    return trim(r.out);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace velmora
