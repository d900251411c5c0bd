#include "files/uploads.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "async/jobs.hpp"
#include "files/mime_types.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "platform/descriptors.hpp"
#include "platform/shared_library.hpp"
#include "common/json.hpp"
#include "common/json_members.hpp"

// The build names the library to open (Linux); without a name the program was linked with it.
#ifndef VELMORA_ICUUC_SONAME
#define VELMORA_ICUUC_SONAME ""
#endif

namespace velmora {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

const bj::object& params_object(const bj::value& params) {
  if (!params.is_object()) throw Failure(FailureKind::wrong_type, "params must be an object");
  return params.get_object();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool lowercase_hex_digest(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool valid_upload_name(const bj::value& name) {
  if (!name.is_string()) return false;
  std::string_view s = name.get_string();
  if (s.empty() || s == "." || s == ".." || s == PARTIAL_FILE) return false;
  std::size_t characters = 0;
  for (unsigned char c : s) {
    if (c < 0x20 || c == '/' || c == '\\') return false;
    characters += (c & 0xC0) != 0x80;
  }
  return characters <= UPLOAD_NAME_LIMIT;
}

// SHA-256 of a whole file, as lowercase hex.
std::string file_sha256(const fs::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) throw_errno("Cannot read " + path.string(), errno);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw Failure(FailureKind::crypto, "SHA-256 unavailable");
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("Cannot read " + path.string(), errno);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return to_hex({md, len});
}

// Size of the file behind `path`, symbolic links followed; none when it does not exist.
std::optional<struct stat> stat_path(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return st;
  if (errno == ENOENT) return std::nullopt;
  throw_errno("Cannot examine " + path.string(), errno);
}

bj::object complete(const fs::path& path) { return bj::object{{"path", path.string()}, {"complete", true}}; }

// The integer value of a JSON number that holds one exactly; none for other values.
std::optional<std::int64_t> integer_of(const bj::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    if (v.get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return INT64_MAX;
    return static_cast<std::int64_t>(v.get_uint64());
  }
  return std::nullopt;
}

}  // namespace

std::string canonical_uuid(std::string_view text) {
  std::string_view s = text;
  if (s.size() >= 9) {
    std::string prefix(s.substr(0, 9));
    for (char& c : prefix)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (prefix == "urn:uuid:") s.remove_prefix(9);
  }
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') s = s.substr(1, s.size() - 2);
  std::string hex;
  if (s.size() == 36) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_place != (s[i] == '-')) throw Refusal("badly formed hexadecimal UUID string");
      if (!hyphen_place) hex += s[i];
    }
  } else if (s.size() == 32) {
    hex = s;
  } else {
    throw Refusal("badly formed hexadecimal UUID string");
  }
  std::string out;
  for (std::size_t i = 0; i < hex.size(); ++i) {
    int d = hex_digit(hex[i]);
    if (d < 0) throw Refusal("badly formed hexadecimal UUID string");
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += "0123456789abcdef"[d];
  }
  return out;
}

namespace {

// What a start's file work gives: the reply, and the upload to record when one begins.
struct Staged {
  bj::object result;
  std::string id;
  std::optional<Uploads::Pending> pending;
};

// The whole of a start, on a worker: checks, the staging folder, the partial file.
Staged stage_upload(const bj::value& params, const fs::path& staging_root) {
  const bj::object& p = params_object(params);
  const bj::value& id_value = required_member(p, "id");
  if (!id_value.is_string()) throw Failure(FailureKind::wrong_type, "'id' must be text");
  std::string id = canonical_uuid(id_value.get_string());
  const bj::value& name = required_member(p, "name");
  const bj::value& size_value = required_member(p, "size");
  const bj::value& digest = required_member(p, "sha256");

  if (!valid_upload_name(name)) throw Refusal(std::string(UPLOAD_NAME_INVALID));
  auto size = integer_of(size_value);
  if (!size || *size < 0 || static_cast<std::uint64_t>(*size) > UPLOAD_LIMIT)
    throw Refusal(std::string(UPLOAD_SIZE_OR_DIGEST_INVALID));
  if (!digest.is_string()) throw Failure(FailureKind::wrong_type, "'sha256' must be text");
  std::string sha256(digest.get_string());
  if (!lowercase_hex_digest(sha256)) throw Refusal(std::string(UPLOAD_SIZE_OR_DIGEST_INVALID));

  fs::path root = fs::weakly_canonical(fs::absolute(staging_root));
  fs::create_directories(root);
  fs::path folder = root / id;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw_errno("Cannot create " + folder.string(), errno);

  fs::path final_path = folder / std::string(name.get_string());
  if (auto st = stat_path(final_path)) {
    if (S_ISREG(st->st_mode) && static_cast<std::int64_t>(st->st_size) == *size && file_sha256(final_path) == sha256)
      return Staged{complete(final_path), id, std::nullopt};
    throw Refusal(std::string(UPLOAD_ID_TAKEN));
  }

  fs::path partial = folder / std::string(PARTIAL_FILE);
  {
    UniqueFd file(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) throw_errno("Cannot create " + partial.string(), errno);
    if (::fchmod(file.get(), 0600) != 0) throw_errno("Cannot protect " + partial.string(), errno);
  }
  return Staged{bj::object{{"id", id}, {"offset", 0}}, id,
                Uploads::Pending{final_path, partial, static_cast<std::uint64_t>(*size), sha256}};
}

// The file work of a chunk, on a worker: the piece appended, and once complete, checked and stored.
bj::object append_piece(const bj::object& p, const Uploads::Pending& pending) {
  const bj::value& data_value = required_member(p, "data");
  if (!data_value.is_string()) throw Failure(FailureKind::wrong_type, "'data' must be text");
  std::optional<std::string> data = base64_decode(data_value.get_string());
  if (!data) throw Refusal("Invalid base64-encoded data: only the standard alphabet with correct '=' padding");

  const bj::value& offset_value = required_member(p, "offset");
  auto current = stat_path(pending.partial_path);
  if (!current) throw_errno("Cannot examine " + pending.partial_path.string(), ENOENT);
  std::uint64_t stored = static_cast<std::uint64_t>(current->st_size);
  auto offset = integer_of(offset_value);
  if (data->size() > UPLOAD_PIECE_LIMIT || !offset || *offset < 0 || static_cast<std::uint64_t>(*offset) != stored ||
      stored + data->size() > pending.size)
    throw Refusal(std::string(UPLOAD_PIECE_INVALID));

  std::uint64_t new_size;
  {
    UniqueFd file(::open(pending.partial_path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) throw_errno("Cannot open " + pending.partial_path.string(), errno);
    std::size_t written = 0;
    while (written < data->size()) {
      ssize_t n = ::write(file.get(), data->data() + written, data->size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_errno("Cannot write " + pending.partial_path.string(), errno);
      }
      written += static_cast<std::size_t>(n);
    }
    struct stat st;
    if (::fstat(file.get(), &st) != 0) throw_errno("Cannot examine " + pending.partial_path.string(), errno);
    new_size = static_cast<std::uint64_t>(st.st_size);
    // The whole file reaches the disk before its name says it is complete.
    if (new_size >= pending.size && ::fsync(file.get()) != 0)
      throw_errno("Cannot write " + pending.partial_path.string(), errno);
  }
  if (new_size < pending.size) return bj::object{{"offset", static_cast<std::int64_t>(new_size)}};

  if (file_sha256(pending.partial_path) != pending.sha256) throw Refusal(std::string(UPLOAD_DIGEST_MISMATCH));
  if (::rename(pending.partial_path.c_str(), pending.final_path.c_str()) != 0)
    throw_errno("Cannot store " + pending.final_path.string(), errno);
  sync_folder(pending.final_path.parent_path());
  return complete(pending.final_path);
}

}  // namespace

Uploads::Uploads(fs::path staging_root, asio::any_io_executor workers)
    : staging_root_(std::move(staging_root)), workers_(std::move(workers)) {}

asio::awaitable<bj::object> Uploads::start(bj::value params) {
  auto job = [params = std::move(params), root = staging_root_] { return stage_upload(params, root); };
  Staged staged = co_await owned_file_work(workers_, std::move(job));
  if (staged.pending) pending_[staged.id] = std::move(*staged.pending);
  co_return std::move(staged.result);
}

asio::awaitable<bj::object> Uploads::chunk(bj::value params) {
  const bj::object& p = params_object(params);
  const bj::value& id_value = required_member(p, "id");
  auto it = id_value.is_string() ? pending_.find(std::string(id_value.get_string())) : pending_.end();
  if (it == pending_.end()) {
    std::string shown = id_value.is_string() ? std::string(id_value.get_string()) : json::write(id_value);
    throw Failure(FailureKind::missing_member, "'" + shown + "'");
  }
  std::string id = it->first;
  auto job = [params = p, pending = it->second] { return append_piece(params, pending); };
  bj::object result = co_await owned_file_work(workers_, std::move(job));
  if (result.contains("complete")) pending_.erase(id);
  co_return result;
}

asio::awaitable<void> Uploads::close() {
  std::vector<fs::path> partial;
  for (const auto& [id, pending] : pending_) partial.push_back(pending.partial_path);
  pending_.clear();
  if (partial.empty()) co_return;
  auto job = [partial = std::move(partial)] {
    for (const auto& path : partial) ::unlink(path.c_str());
  };
  co_await owned_file_work(workers_, std::move(job));
}

int remove_abandoned_uploads(const fs::path& staging_root, std::chrono::system_clock::time_point now) {
  const auto cutoff = std::chrono::system_clock::to_time_t(now - ABANDONED_UPLOAD_AGE);
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(staging_root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    fs::path partial = it->path() / std::string(PARTIAL_FILE);
    struct stat st;
    if (::lstat(partial.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_mtime >= cutoff) continue;
    if (::unlink(partial.c_str()) != 0) continue;
    ++removed;
    ::rmdir(it->path().c_str());  // only when nothing else is in it
  }
  return removed;
}

namespace {

// ICU is opened at the first folding (see platform/shared_library.hpp).
#define VELMORA_ICU_CALLS(X) X(u_strFromUTF8WithSub) X(u_strFoldCase) X(u_strToUTF8)

VELMORA_LIBRARY_CALLS(IcuCalls, VELMORA_ICUUC_SONAME, "ICU", VELMORA_ICU_CALLS);

}  // namespace

std::string fold_case(std::string_view text) {
  const IcuCalls& u = first_use<IcuCalls>();
  UErrorCode err = U_ZERO_ERROR;
  int32_t length = 0;
  u.u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::string(text);
  std::u16string wide(static_cast<std::size_t>(length), u'\0');
  err = U_ZERO_ERROR;
  u.u_strFromUTF8WithSub(wide.data(), length, nullptr, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                       &err);
  if (U_FAILURE(err)) return std::string(text);
  // Full folding can lengthen a text (ß to ss): at most three units per unit.
  std::u16string folded(wide.size() * 3 + 1, u'\0');
  err = U_ZERO_ERROR;
  int32_t folded_length = u.u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()), wide.data(),
                                        static_cast<int32_t>(wide.size()), U_FOLD_CASE_DEFAULT, &err);
  if (U_FAILURE(err)) return std::string(text);
  std::string out(static_cast<std::size_t>(folded_length) * 3, '\0');
  int32_t out_length = 0;
  err = U_ZERO_ERROR;
  u.u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, folded.data(), folded_length, &err);
  if (U_FAILURE(err)) return std::string(text);
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

namespace {

// The parameter `path` made absolute and canonical (it must exist).
fs::path canonical_parameter(const bj::value& path) {
  if (!path.is_string()) throw Failure(FailureKind::wrong_type, "'path' must be text");
  std::string_view text = path.get_string();
  if (text.find('\0') != std::string_view::npos)
    throw std::filesystem::filesystem_error("Cannot resolve path", std::make_error_code(std::errc::no_such_file_or_directory));
  return fs::canonical(fs::absolute(fs::path(std::string(text))));
}

}  // namespace

bj::object browse(const bj::value& params, const fs::path& home) {
  const bj::object& p = params_object(params);
  const bj::value* path_value = p.if_contains("path");
  fs::path folder;
  if (!path_value || path_value->is_null() || (path_value->is_string() && path_value->get_string().empty()))
    folder = fs::canonical(fs::absolute(home));
  else
    folder = canonical_parameter(*path_value);
  if (!fs::is_directory(folder)) throw Refusal(std::string(BROWSE_NOT_A_FOLDER));
  bool media = json::truthy(p.if_contains("media"));

  struct Item {
    std::string name;
    std::string key;
    bool directory;
    std::uint64_t size;
  };
  std::vector<Item> items;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    // A name that is no UTF-8 text cannot travel in JSON (and cannot exist on the computer's file systems).
    if (!valid_utf8(name)) continue;
    struct stat st;
    if (::stat(entry.path().c_str(), &st) != 0) continue;  // broken links and the unreadable
    bool directory = S_ISDIR(st.st_mode);
    if (!directory && !S_ISREG(st.st_mode)) continue;
    if (media && !directory) {
      std::string_view type = guess_mime(name);
      if (!type.starts_with("image/") && !type.starts_with("video/")) continue;
    }
    std::string key = fold_case(name);
    items.push_back({std::move(name), std::move(key), directory, static_cast<std::uint64_t>(st.st_size)});
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.directory != b.directory) return a.directory;
    return a.key < b.key;
  });

  std::string base = folder.string();
  if (base.empty() || base.back() != '/') base += '/';
  bj::array entries;
  entries.reserve(items.size());
  for (auto& item : items) {
    bj::object e;
    e["name"] = item.name;
    e["path"] = base + item.name;
    e["directory"] = item.directory;
    e["size"] = static_cast<std::int64_t>(item.size);
    e["mime"] = mime_or_octet_stream(item.name);
    entries.emplace_back(std::move(e));
  }
  fs::path parent = folder.has_relative_path() ? folder.parent_path() : folder;
  return bj::object{{"path", folder.string()}, {"parent", parent.string()}, {"folders", std::move(entries)}};
}

Examined examine_selection(const bj::value& params) {
  const bj::object& p = params_object(params);
  fs::path file = canonical_parameter(required_member(p, "path"));
  Examined e;
  e.path = file.string();
  if (::stat(file.c_str(), &e.status) != 0) throw_errno("Cannot examine " + e.path, errno);
  return e;
}

bj::object selection(const Examined& e, const FileSet& selectable) {
  if (!selectable.contains(e.path) || !S_ISREG(e.status.st_mode)) throw Refusal(std::string(SELECT_NOT_BROWSED));
  if (static_cast<std::uint64_t>(e.status.st_size) > UPLOAD_LIMIT) throw Refusal(std::string(SELECT_TOO_LARGE));
  std::string name = fs::path(e.path).filename().string();
  return bj::object{{"id", new_uuid4()},
                    {"name", name},
                    {"size", static_cast<std::int64_t>(e.status.st_size)},
                    {"remote", e.path},
                    {"local", ""},
                    {"mime", mime_or_octet_stream(name)}};
}

bj::object select(const bj::value& params, const FileSet& selectable) {
  return selection(examine_selection(params), selectable);
}

}  // namespace velmora
