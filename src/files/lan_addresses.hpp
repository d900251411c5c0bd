#pragma once
// Where the LAN transfer server may be reached: the computer's private IPv4 addresses, read from the
// interface listing.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

inline constexpr std::size_t ADDRESS_LIMIT = 6;  // addresses in one offer

// The private IPv4 addresses (10/8, 172.16/12, 192.168/16) named in ifconfig output, in output order,
// repeats dropped, at most ADDRESS_LIMIT; interfaces named lo*, utun* and ipsec* are skipped.
std::vector<std::string> private_addresses(std::string_view ifconfig_output);

}  // namespace velmora
