#pragma once
#include <string>

namespace velmora {

// The program system_commands() starts for `program`: itself, except in a test build (build setting
// VELMORA_TEST_HOOKS, refused for the packaged component) where $VELMORA_TEST_COMMANDS names a folder
// holding an executable stand-in of the same file name (codesign, launchctl, ...).
std::string command_to_run(const std::string& program);

// The address the LAN transfer server binds for an offered address: the address itself, except in a
// test build where $VELMORA_TEST_LAN_LISTEN names one to bind in its place (the black-box tests offer
// the addresses of a stand-in interface listing and connect over the loopback).
std::string lan_listen_address(const std::string& offered);

}  // namespace velmora
