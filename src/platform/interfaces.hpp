#pragma once
#include <string>

namespace velmora {

// The program that lists the network interfaces and their addresses in ifconfig's form: /sbin/ifconfig
// on macOS; on Linux net-tools' ifconfig where it is installed.
std::string interface_listing_program();

}  // namespace velmora
