#pragma once
// The command words that talk to the owner in a terminal, one file each: doctor, pair, devices,
// revoke. Each returns the exit status; failures are thrown and end with status 1 (command_line).
#include <optional>
#include <string>

#include "paths/host_paths.hpp"

namespace velmora {

// The checks, as lines or (`json`) as one JSON object; with `bundle`, the support archive instead.
// Exit status 0 only when no check failed.
int doctor_command(const HostPaths& paths, bool json, const std::optional<std::string>& bundle);

// Asks the running service for a pairing offer, shows it (QR code or, with `no_qr`, its JSON), waits
// for a phone's claim and asks the owner to approve it. Ctrl-C rejects the offer.
int pair_command(const HostPaths& paths, bool no_qr);

// The paired devices: name, id, last contact, proved or not.
int devices_command(const HostPaths& paths);

// Revokes the device named `target` (its id, or its name when that is unique), after a confirmation
// unless `yes`.
int revoke_command(const HostPaths& paths, const std::string& target, bool yes);

}  // namespace velmora
