#pragma once
#include <string>

namespace velmora {

// The program system_commands() starts for `program`: itself, except in a test build (build setting
// VELMORA_TEST_HOOKS, refused for the packaged component) where $VELMORA_TEST_COMMANDS names a folder
// holding an executable stand-in of the same file name (codesign, launchctl, ...).
std::string command_to_run(const std::string& program);

}  // namespace velmora
