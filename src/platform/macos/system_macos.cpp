#include <mach-o/dyld.h>

#include <vector>

#include "common/errors.hpp"
#include "platform/system.hpp"

namespace velmora {

std::optional<long> ps_parent_pid(pid_t pid);
std::optional<std::string> ps_command(pid_t pid);

std::filesystem::path own_executable() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) throw Failure("io", "Cannot find own executable");
  return std::filesystem::absolute(buf.data()).lexically_normal();
}

namespace {

class MacProcesses final : public ProcessQueries {
 public:
  std::optional<long> parent_pid(pid_t pid) override { return ps_parent_pid(pid); }
  std::optional<std::string> command_path(pid_t pid) override { return ps_command(pid); }
};

class MacBrowser final : public Browser {
 public:
  void open(const std::string& url) override {
    auto r = system_commands().run("/usr/bin/open", {url}, std::chrono::seconds(10));
    if (r.status != 0) throw_command_failed("/usr/bin/open", {url}, r.status);
  }
};

}  // namespace

ProcessQueries& system_processes() {
  static MacProcesses instance;
  return instance;
}

Browser& system_browser() {
  static MacBrowser instance;
  return instance;
}

}  // namespace velmora
