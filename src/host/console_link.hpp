#pragma once
// The console's bootstrap link on its way to the owner's browser. The link carries a capability, and an
// argument list is readable by every local user (the process table), both the opener's and the
// browser's: so the browser is given a file instead, a page in the host folder (mode 0600, in a folder
// of mode 0700) that sends it on to the link, as notebook servers do.
#include <filesystem>
#include <string>

#include "paths/host_paths.hpp"
#include "platform/system.hpp"

namespace velmora {

// The page that sends a browser to `url` at once (the link in a meta refresh and as a plain link).
std::string redirect_page(const std::string& url);

// "file://" and the absolute path, percent-encoded where a URL needs it.
std::string file_url(const std::filesystem::path& path);

// Where the page is written: console-link.html in the host folder.
std::filesystem::path console_link_page(const HostPaths& paths);

// Writes the page atomically (Failure "io") and asks `browser` to open it. When the system has no way
// to open it, the link itself is printed on standard output for the owner and the page is removed.
// Failures of the browser pass through.
void open_console_link(const HostPaths& paths, const std::string& url, Browser& browser);
void open_console_link(const HostPaths& paths, const std::string& url);  // with system_browser()

}  // namespace velmora
