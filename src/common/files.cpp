#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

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

Fingerprint fingerprint(const struct stat& st) {
  Fingerprint f;
  f.device = static_cast<std::uint64_t>(st.st_dev);
  f.inode = static_cast<std::uint64_t>(st.st_ino);
  f.size = static_cast<std::int64_t>(st.st_size);
#if defined(__APPLE__)
  const struct timespec& m = st.st_mtimespec;
  const struct timespec& c = st.st_ctimespec;
#else
  const struct timespec& m = st.st_mtim;
  const struct timespec& c = st.st_ctim;
#endif
  f.modified_ns = static_cast<std::int64_t>(m.tv_sec) * 1000000000 + m.tv_nsec;
  f.changed_ns = static_cast<std::int64_t>(c.tv_sec) * 1000000000 + c.tv_nsec;
  return f;
}

std::shared_ptr<SharedFile> SharedFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw_errno("open " + path.string(), errno);
  return std::shared_ptr<SharedFile>(new SharedFile(fd));
}

SharedFile::~SharedFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<struct stat> SharedFile::status() const {
  std::shared_lock guard(lock_);
  if (fd_ < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd_, &st) != 0) throw_errno("stat", errno);
  return st;
}

std::optional<std::size_t> SharedFile::read_at(char* out, std::size_t size, std::int64_t offset) const {
  std::shared_lock guard(lock_);
  if (fd_ < 0) return std::nullopt;
  for (;;) {
    ssize_t n = ::pread(fd_, out, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::size_t{0};  // not a regular file: nothing to read now
    throw_errno("read", errno);
  }
}

bool SharedFile::is_open() const {
  std::shared_lock guard(lock_);
  return fd_ >= 0;
}

void SharedFile::close() {
  std::unique_lock guard(lock_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace velmora
