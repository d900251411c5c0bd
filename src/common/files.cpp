#include "common/files.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <iostream>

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
  // The file has been replaced whole: a folder that cannot be flushed makes the new name less durable,
  // not the write undone, so it is reported as written.
  try {
    sync_folder(target.has_parent_path() ? target.parent_path() : std::filesystem::path("."));
  } catch (const Failure& e) {
    std::cerr << "wrote " << target.string() << " without flushing its folder: " << e.what() << std::endl;
  }
}

bool is_write_sibling(std::string_view name) {
  // "<stem>.XXXXXX.tmp": mkostemps fills the six places with letters and digits.
  constexpr std::size_t places = 6;
  if (!name.ends_with(SIBLING_SUFFIX)) return false;
  name.remove_suffix(SIBLING_SUFFIX.size());
  if (name.size() < places + 2 || name[name.size() - places - 1] != '.') return false;
  for (char c : name.substr(name.size() - places))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

std::size_t remove_stale_siblings(const std::filesystem::path& folder, std::filesystem::file_time_type older_than,
                                  std::string_view stem) {
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!is_write_sibling(name)) continue;
    if (!stem.empty() && !(name.starts_with(stem) && name.size() == stem.size() + 7 + SIBLING_SUFFIX.size()))
      continue;
    std::error_code file_ec;
    if (!it->is_regular_file(file_ec) || it->last_write_time(file_ec) >= older_than || file_ec) continue;
    if (std::filesystem::remove(it->path(), file_ec)) ++removed;
  }
  return removed;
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
