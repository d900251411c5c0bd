#pragma once
// The desktop sharing entry, kept in desktop.json in the host folder.
#include <boost/json/object.hpp>

#include "paths/host_paths.hpp"

namespace velmora {

// desktop.json parsed, or an empty object when the file does not exist. An unreadable file throws
// Failure("io"); content that is not a JSON object throws Failure("parse"). Never repairs the file.
boost::json::object read_desktop_config(const HostPaths& paths);

// Writes the object as desktop.json on one line, atomically through desktop.tmp (mode 0600), creating
// the host folder (0700) when missing.
void save_desktop_config(const HostPaths& paths, const boost::json::object& value);

}  // namespace velmora
