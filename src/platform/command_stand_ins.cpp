/*
 * Passes program names and listen addresses through unchanged unless a test build's environment
 * variables replace them.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/command_stand_ins.hpp"

namespace velmora {

std::string command_to_run(const std::string& program) {
#ifdef VELMORA_TEST_HOOKS
  const char* folder = std::getenv("VELMORA_TEST_COMMANDS");
  if (!folder || !*folder) return program;
  auto stand_in = std::filesystem::path(folder) / std::filesystem::path(program).filename();
  return ::access(stand_in.c_str(), X_OK) == 0 ? stand_in.string() : program;
#else
  return program;
#endif
}

std::string lan_listen_address(const std::string& offered) {
#ifdef VELMORA_TEST_HOOKS
  const char* instead = std::getenv("VELMORA_TEST_LAN_LISTEN");
  if (instead && *instead) return instead;
#endif
  return offered;
}

}  // namespace velmora
