#pragma once
// Files the phone brings into a conversation: verified uploads into the staging folder, and browsing
// the computer's folders to pick a file that stays where it is.
#include <sys/stat.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "files/file_set.hpp"

namespace velmora {

// The staging root, below the base folder.
inline constexpr std::string_view UPLOAD_FOLDER = "mobile-attachments";
// Largest upload and largest selected file, inclusive.
inline constexpr std::uint64_t UPLOAD_LIMIT = 20971520;
// Largest piece of decoded data per chunk.
inline constexpr std::size_t UPLOAD_PIECE_LIMIT = 262144;
// File names of uploads, in characters (code points).
inline constexpr std::size_t UPLOAD_NAME_LIMIT = 200;
// The partial file of an upload under way, inside its upload folder.
inline constexpr std::string_view PARTIAL_FILE = ".upload.part";
// A partial file untouched this long was left by a process that ended mid-upload.
inline constexpr std::chrono::hours ABANDONED_UPLOAD_AGE{24};

inline constexpr std::string_view UPLOAD_NAME_INVALID = "文件名无效";
inline constexpr std::string_view UPLOAD_SIZE_OR_DIGEST_INVALID = "文件超过 20 MB 或校验信息无效";
inline constexpr std::string_view UPLOAD_ID_TAKEN = "附件标识已被其他文件使用";
inline constexpr std::string_view UPLOAD_PIECE_INVALID = "附件分片顺序或大小无效";
inline constexpr std::string_view UPLOAD_DIGEST_MISMATCH = "附件校验失败";
inline constexpr std::string_view BROWSE_NOT_A_FOLDER = "请选择文件夹";
inline constexpr std::string_view SELECT_NOT_BROWSED = "请先浏览并选择此文件";
inline constexpr std::string_view SELECT_TOO_LARGE = "单个文件不能超过 20 MB";

// A UUID in any of its usual text forms (either letter case, with or without hyphens, in braces,
// with a "urn:uuid:" prefix) in canonical form: 36 lowercase characters, 8-4-4-4-12. Throws Refusal
// with the parser's message otherwise.
std::string canonical_uuid(std::string_view text);

// The uploads of one phone session, kept on the loop; the file work of each operation is one owned
// step on the worker pool, on copies. Failures: Refusal (the quoted texts, the UUID and base64 parsers'
// messages), Failure "missing_member" / "wrong_type", and file-system errors (Failure "io",
// std::filesystem errors).
class Uploads {
 public:
  // `staging_root`: mobile-attachments in the base folder; resolved at every start.
  Uploads(std::filesystem::path staging_root, boost::asio::any_io_executor workers);

  // {"id", "offset": 0}, or {"path", "complete": true} when that file is already stored.
  boost::asio::awaitable<boost::json::object> start(boost::json::value params);
  // {"offset"}, or {"path", "complete": true} once the last byte arrived and the digest matched.
  boost::asio::awaitable<boost::json::object> chunk(boost::json::value params);
  // Deletes the partial file of every pending upload; missing files are ignored.
  boost::asio::awaitable<void> close();

  struct Pending {
    std::filesystem::path final_path;
    std::filesystem::path partial_path;
    std::uint64_t size;
    std::string sha256;
  };

 private:
  std::filesystem::path staging_root_;
  boost::asio::any_io_executor workers_;
  std::map<std::string, Pending> pending_;  // by canonical id
};

// Removes the partial files in `staging_root` last written before `now` minus ABANDONED_UPLOAD_AGE, and
// their upload folders when nothing else is in them; returns how many. Failures are skipped: this is
// tidying, run once at the service's start.
int remove_abandoned_uploads(const std::filesystem::path& staging_root, std::chrono::system_clock::time_point now);

// {"path", "parent", "folders": [{"name", "path", "directory", "size", "mime"}]} for the folder named
// by `path` (the home folder when absent, null or empty): folders first, then by case-folded name;
// hidden entries and anything but folders and regular files left out; with a true `media` only
// images and videos among the files.
boost::json::object browse(const boost::json::value& params, const std::filesystem::path& home);

// {"id", "name", "size", "remote", "local", "mime"} for a file that browse has shown.
boost::json::object select(const boost::json::value& params, const FileSet& selectable);

// The two steps of select, for a caller that asks the session in between: the file the phone picks as
// the file system shows it (blocking), then the answer for it, judged against `selectable`.
struct Examined {
  std::string path;
  struct stat status {};
};
Examined examine_selection(const boost::json::value& params);
boost::json::object selection(const Examined& examined, const FileSet& selectable);

// Unicode full case folding of UTF-8 text (the key names are sorted by).
std::string fold_case(std::string_view text);


}  // namespace velmora
