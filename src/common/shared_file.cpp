/*
 * Keeps a read-only descriptor behind a reader-writer lock: status and positioned reads hold it
 * shared across their system call and so run side by side, while closing takes it exclusively. A
 * descriptor of -1 marks the closed state. A stat result is condensed separately into a comparable
 * identity.
 */
#include "common/shared_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/errors.hpp"

namespace velmora {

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
  // Widened before multiplying so the product is 64-bit: 2 s and 5 ns give 2000000005.
  f.modified_ns = static_cast<std::int64_t>(m.tv_sec) * 1000000000 + m.tv_nsec;
  f.changed_ns = static_cast<std::int64_t>(c.tv_sec) * 1000000000 + c.tv_nsec;
  return f;
}

std::shared_ptr<SharedFile> SharedFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw_errno("open " + path.string(), errno);
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<SharedFile>(new SharedFile(fd));
}

SharedFile::~SharedFile() {
  // No lock: the last owner is gone, so no call can still be running.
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
    // A short count is returned as it is; callers needing more read again at a later offset.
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
  // Makes a second close, and the destructor, skip the released number.
  fd_ = -1;
}

}  // namespace velmora
