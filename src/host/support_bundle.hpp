#pragma once
// `velmora doctor --bundle FILE`: one tar archive for a support request, with nothing secret in it.
//
// Contents (under "velmora-support/"): the doctor report (text and JSON), the running service's status
// record, the last 256 KiB of service.log and server.log, the settings files, versions (system,
// desktop app, host) and this process's limits. Every part goes through scrub(): keys, capabilities,
// tickets, credentials and recovery credentials, cookies and CSRF tokens and the console link are
// removed, and paths under the home folder start with "~".
#include <boost/json/value.hpp>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "host/doctor.hpp"
#include "paths/host_paths.hpp"

namespace velmora {

inline constexpr std::size_t BUNDLE_LOG_TAIL = 256 * 1024;
inline constexpr const char* REMOVED = "[removed]";

// Text with every secret removed and the home folder written as "~":
//  - PEM blocks;
//  - the value after "#bootstrap=", "base64," and after a Cookie, Set-Cookie, X-CSRF-Token or
//    Authorization header name;
//  - every run of 32 or more characters of [A-Za-z0-9_-] (every random token, key and digest the host
//    makes has that shape), except UUIDs, which name devices and pairings.
std::string scrub(std::string_view text, const std::filesystem::path& home);

// A JSON value with the values of secret-named members (key, capability, ticket, credential, cookie,
// csrf, token, secret, password, session, url, qr, in any case and anywhere in the name) removed and
// every text scrubbed.
boost::json::value scrub_json(const boost::json::value& value, const std::filesystem::path& home);

// The last `limit` bytes of a file, from the first whole line in them; "" when it does not exist.
std::string file_tail(const std::filesystem::path& file, std::size_t limit);

// Writes the archive to `file` (mode 0600, replacing it atomically). Throws Failure(FailureKind::io).
void write_support_bundle(const HostPaths& paths, const DoctorReport& report, const std::filesystem::path& file);

}  // namespace velmora
