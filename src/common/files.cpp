#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/errors.hpp"

namespace velmora {

std::filesystem::path temp_sibling(const std::filesystem::path& target) {
  auto p = target;
  return p.replace_extension(".tmp");
}

void write_file_atomic(const std::filesystem::path& target, std::string_view content, bool flush) {
  auto tmp = temp_sibling(target);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw_errno("open " + tmp.string(), errno);
  auto fail = [&](const char* what) {
    int err = errno;
    ::close(fd);
    throw_errno(std::string(what) + " " + tmp.string(), err);
  };
  if (::fchmod(fd, 0600) != 0) fail("chmod");
  for (std::size_t off = 0; off < content.size();) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write");
    }
    off += static_cast<std::size_t>(n);
  }
  if (flush && ::fsync(fd) != 0) fail("fsync");
  if (::close(fd) != 0) throw_errno("close " + tmp.string(), errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) throw_errno("rename " + tmp.string(), errno);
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
