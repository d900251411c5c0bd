// The desktop connector with the real system: the user's paths, the system's process table, app
// verification through codesign, and exec for the hand-over.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "common/errors.hpp"
#include "desktop/desktop_connector.hpp"
#include "desktop/desktop_integration.hpp"
#include "platform/commands.hpp"

namespace velmora {

namespace {

// Replaces the process image; the environment passes unchanged. Returns only by throwing.
void exec_program(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv_text;
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::execv(argv_text[0].c_str(), argv.data());
  throw_errno(program.string(), errno);
}

}  // namespace

void proxy(const std::vector<std::string>& args) {
  ConnectorSystem system{
      PATHS(),
      system_process_row,
      [](const std::filesystem::path& app) { return app_cli(app, system_commands()); },
      exec_program,
  };
  proxy(args, system);
}

}  // namespace velmora
