#include "host/login_agent.hpp"

#include <optional>

#include "build_settings.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "platform/system.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// Through a sibling and a rename, so that the service manager never reads a half-written agent.
void write_agent_file(const fs::path& file, const std::string& content) { write_file_atomic(file, content); }

void remove_agent_file(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) throw Failure(FailureKind::io, "Cannot remove " + file.string() + ": " + ec.message(), ec.value());
}

}  // namespace

void autostart(bool enabled, AgentBackend& agent, const fs::path& executable, bool packaged) {
  const fs::path file = agent.file();
  if (!enabled) {
    agent.deactivate([&] {
      std::error_code ec;
      if (fs::exists(file, ec)) remove_agent_file(file);
    });
    return;
  }

  if (!packaged) throw Refusal("Autostart requires the packaged component");
  std::error_code ec;
  fs::path program = fs::canonical(executable, ec);
  if (ec || !fs::is_regular_file(program, ec)) throw Refusal("Component executable unavailable");
  const std::string content = agent.content(program);
  const std::optional<std::string> previous = read_file(file);
  fs::create_directories(file.parent_path(), ec);
  if (ec) throw Failure(FailureKind::io, "Cannot create " + file.parent_path().string() + ": " + ec.message(), ec.value());

  bool loaded = agent.loaded();
  if (loaded && previous && *previous != content) {
    // An agent of an older version (without --managed) is replaced; one of another install location
    // is left for the owner to switch off there first.
    if (previous->find("--managed") == std::string::npos) {
      agent.unload();
      loaded = false;
    } else {
      throw Refusal(AGENT_PATH_CHANGED);
    }
  }
  write_agent_file(file, content);
  try {
    agent.activate(loaded);
  } catch (...) {
    try {
      if (previous)
        write_agent_file(file, *previous);
      else
        remove_agent_file(file);
    } catch (const std::exception&) {
      // The activation's failure is the one to report.
    }
    throw;
  }
}

void autostart(bool enabled, const fs::path& home) {
  auto agent = system_agent(home);
  autostart(enabled, *agent, own_executable(), build::PACKAGED);
}

}  // namespace velmora
