#pragma once
// Open files shared between threads, and the identity that tells whether a file changed.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>

namespace velmora {

// The identity of an open file: device, inode, size, and modification and status change times in
// nanoseconds, all from the open file's status. Two identities are equal only when all members are:
// any write, truncation, touch or replacement of the file changes it.
struct Fingerprint {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const Fingerprint&) const = default;
};
Fingerprint fingerprint(const struct stat& status);

// A file opened for reading and shared between the owner that opened it and readers on other threads
// (a download and its LAN transfers). Reads are positioned and never move a shared offset. `close`
// waits for reads in flight and makes every later call see a closed file, so a descriptor number is
// never used after it may have been reused.
class SharedFile {
 public:
  // Opens `path` for reading without following a symbolic link in its last component and without
  // blocking on a FIFO. Throws Failure(FailureKind::io) with the system's text.
  static std::shared_ptr<SharedFile> open(const std::filesystem::path& path);
  ~SharedFile();
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;

  // The open file's status; nullopt once closed. Throws Failure(FailureKind::io) when the status call fails.
  std::optional<struct stat> status() const;
  // Up to `size` bytes at `offset` into `out`: the count read (0 at the end of the file), or nullopt
  // once closed. Throws Failure(FailureKind::io) on a read error.
  std::optional<std::size_t> read_at(char* out, std::size_t size, std::int64_t offset) const;
  bool is_open() const;
  void close();

 private:
  explicit SharedFile(int fd) : fd_(fd) {}
  mutable std::shared_mutex lock_;  // shared for reads and status, exclusive for close
  int fd_;                          // guarded by lock_; -1 once closed
};

}  // namespace velmora
