#include "common/files.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/errors.hpp"

namespace velmora {

namespace {

constexpr std::string_view SIBLING_SUFFIX = ".tmp";

// "desktop.json" -> "desktop.XXXXXX.tmp", the template mkostemps fills in.
std::string sibling_template(const std::filesystem::path& target) {
  auto name = target;
  name.replace_extension();
  return name.string() + ".XXXXXX" + std::string(SIBLING_SUFFIX);
}

}  // namespace

void write_file_atomic(const std::filesystem::path& target, std::string_view content) {
  std::string tmp = sibling_template(target);
  // mkostemps creates exclusively with mode 0600, so no byte is ever readable by others and no two
  // writers share a sibling.
  int fd = ::mkostemps(tmp.data(), static_cast<int>(SIBLING_SUFFIX.size()), O_CLOEXEC);
  if (fd < 0) throw_errno("create " + tmp, errno);
  auto fail = [&](const char* what, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw_errno(std::string(what) + " " + tmp, err);
  };
  for (std::size_t off = 0; off < content.size();) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", errno);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail("fsync", errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) fail("close", errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) fail("rename", errno);
  sync_folder(target.has_parent_path() ? target.parent_path() : std::filesystem::path("."));
}

void sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_errno("open " + folder.string(), errno);
  // Some file systems cannot flush a folder (EINVAL); what they hold is then as durable as they allow.
  int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (err != 0 && err != EINVAL) throw_errno("fsync " + folder.string(), err);
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_errno("open " + path.string(), errno);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw_errno("read " + path.string(), err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace velmora
