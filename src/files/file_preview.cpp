#include "files/file_preview.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>
#include <variant>

#include "files/local_path.hpp"
#include "files/mime_types.hpp"
#include "files/office_document.hpp"
#include "files/text_decoding.hpp"
#include "files/zip_archive.hpp"
#include "common/encoding.hpp"
#include "common/errors.hpp"

namespace velmora {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

bool ends_with_ci(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  name = name.substr(name.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

constexpr std::array<std::string_view, 21> TEXT_SUFFIXES = {
    ".go",  ".js",  ".kt",  ".md",  ".py",  ".rs",   ".sh",   ".ts",   ".csv",  ".jsx",  ".log",
    ".sql", ".tsx", ".txt", ".xml", ".yml", ".java", ".json", ".toml", ".yaml", ".swift"};

// Bytes read at a time, between polls of the stop flag.
constexpr std::size_t READ_STEP = 1024 * 1024;

// Opens the resolved path without following a link that appeared since it was resolved, and reads
// it through the same descriptor that was checked, so a file swapped or grown between the checks
// cannot pass them.
std::string read_checked(const std::string& path, const StopToken& stop) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR || err == ELOOP) throw Refusal(std::string(PREVIEW_FILE_GONE));
    throw Refusal(std::strerror(err));
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) throw Refusal(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw Refusal(std::string(PREVIEW_FILE_GONE));
  if (static_cast<std::uint64_t>(st.st_size) > PREVIEW_LIMIT) throw Refusal(std::string(PREVIEW_FILE_TOO_LARGE));
  std::string bytes;
  // One byte more than expected shows a file that grew after the size check.
  std::size_t capacity = static_cast<std::size_t>(st.st_size) + 1;
  bytes.resize(capacity);
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (used > PREVIEW_LIMIT) throw Refusal(std::string(PREVIEW_FILE_TOO_LARGE));
      bytes.resize(std::min<std::size_t>(bytes.size() + 1024 * 1024, PREVIEW_LIMIT + 1));
    }
    throw_if_stopped(stop);
    ssize_t n = ::read(fd, bytes.data() + used, std::min<std::size_t>(bytes.size() - used, READ_STEP));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Refusal(std::strerror(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > PREVIEW_LIMIT) throw Refusal(std::string(PREVIEW_FILE_TOO_LARGE));
  bytes.resize(used);
  return bytes;
}

}  // namespace

bj::object preview_error(std::string_view text) { return bj::object{{"error", text}}; }

PreviewKind preview_kind(std::string_view name) {
  if (ends_with_ci(name, ".docx") || ends_with_ci(name, ".pptx") || ends_with_ci(name, ".xlsx"))
    return PreviewKind::office;
  if (ends_with_ci(name, ".apk") || ends_with_ci(name, ".jar") || ends_with_ci(name, ".zip"))
    return PreviewKind::archive;
  if (guess_mime(name).starts_with("text/")) return PreviewKind::text;
  for (auto suffix : TEXT_SUFFIXES)
    if (ends_with_ci(name, suffix)) return PreviewKind::text;
  return PreviewKind::other;
}

std::variant<std::string, bj::object> preview_path(const bj::value& link) {
  try {
    if (!link.is_string()) return preview_error(NOT_A_LOCAL_LINK);
    return local_path(std::string_view(link.get_string()));
  } catch (const std::exception& e) {
    return preview_error(e.what());
  }
}

bj::object preview_of(const std::string& path, const StopToken& stop) {
  try {
    std::string bytes = read_checked(path, stop);

    std::string name = fs::path(path).filename().string();
    std::string_view mime = mime_or_octet_stream(name);
    bj::object result;
    result["name"] = name;
    result["mime"] = mime;
    result["size"] = static_cast<std::int64_t>(bytes.size());
    switch (preview_kind(name)) {
      case PreviewKind::office:
        result["html"] = office_html_of(bytes, stop);
        result["note"] = OFFICE_NOTE;
        break;
      case PreviewKind::archive:
        result["text"] = archive_listing(bytes);
        break;
      case PreviewKind::text:
        result["text"] = decode_text(bytes);
        if (bytes.size() > TEXT_CUT) result["note"] = LARGE_TEXT_NOTE;
        if (!mime.starts_with("text/")) result["mime"] = "text/plain";
        break;
      case PreviewKind::other:
        break;
    }
    // Straight into the JSON string: no second copy of up to 27 MB of text.
    bj::string& data = result["data"].emplace_string();
    data.resize(base64_size(bytes.size()));
    base64_encode_to(bytes, {data.data(), data.size()});
    // The phone reads the fields by name; keep the documented order for readers of the raw text.
    bj::object ordered;
    for (const char* key : {"name", "mime", "size", "data", "html", "note", "text"})
      if (auto* v = result.if_contains(key)) ordered[key] = std::move(*v);
    return ordered;
  } catch (const Refusal& e) {
    return preview_error(e.what());
  } catch (const std::bad_alloc&) {
    return preview_error(DOCUMENT_PART_TOO_LARGE);
  } catch (const std::exception& e) {
    return preview_error(e.what());
  }
}

bj::object read_preview(const bj::value& link, const FileSet& allowed, StopToken stop) {
  auto path = preview_path(link);
  if (auto* error = std::get_if<bj::object>(&path)) return std::move(*error);
  if (!allowed.contains(std::get<std::string>(path))) return preview_error(PREVIEW_NOT_LINKED);
  return preview_of(std::get<std::string>(path), stop);
}

}  // namespace velmora
