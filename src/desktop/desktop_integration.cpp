#include "desktop/desktop_integration.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"

namespace velmora {

namespace bj = boost::json;

bj::object read_desktop_config(const HostPaths& paths) {
  auto text = read_file(paths.desktop_config());
  if (!text) return {};
  bj::value value = json::parse(*text);
  if (!value.is_object()) throw Failure("parse", paths.desktop_config().string() + " does not hold a JSON object");
  return std::move(value.get_object());
}

void save_desktop_config(const HostPaths& paths, const bj::object& value) {
  std::error_code ec;
  if (!std::filesystem::is_directory(paths.host, ec)) {
    std::filesystem::create_directories(paths.host, ec);
    if (ec) throw Failure("io", "Cannot create " + paths.host.string() + ": " + ec.message(), ec.value());
    if (::chmod(paths.host.c_str(), 0700) != 0) throw_errno("chmod " + paths.host.string(), errno);
  }
  write_file_atomic(paths.desktop_config(), json::spaced_ascii(value));
}

}  // namespace velmora
