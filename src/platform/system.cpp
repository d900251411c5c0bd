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

}  // namespace velmora
