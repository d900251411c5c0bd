#include "files/downloads.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "async/jobs.hpp"
#include "files/local_path.hpp"
#include "files/lan_transfer.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/errors.hpp"

namespace velmora {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Bytes read per step while digesting.
constexpr std::size_t DIGEST_STEP = 1 << 20;

const bj::object& params_object(const bj::value& params) {
  if (!params.is_object()) throw Failure(FailureKind::wrong_type, "params must be an object");
  return params.get_object();
}

// The last suffix of the file name, as a path's suffix is understood: a leading dot starts no suffix.
bool has_apk_suffix(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string suffix = name.substr(dot);
  std::transform(suffix.begin(), suffix.end(), suffix.begin(), [](unsigned char c) { return std::tolower(c); });
  return suffix == ".apk";
}

std::string sha256_of(const SharedFile& file) {
  struct Ctx {
    EVP_MD_CTX* p = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(p); }
  } ctx;
  if (!ctx.p || EVP_DigestInit_ex(ctx.p, EVP_sha256(), nullptr) != 1) throw Failure(FailureKind::io, "SHA-256 unavailable");
  std::vector<char> buffer(DIGEST_STEP);
  std::int64_t offset = 0;
  for (;;) {
    auto n = file.read_at(buffer.data(), buffer.size(), offset);
    if (!n) throw Failure(FailureKind::io, "file closed while digesting");
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.p, buffer.data(), *n);
    offset += static_cast<std::int64_t>(*n);
  }
  std::array<std::uint8_t, 32> md{};
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.p, md.data(), &len);
  return to_hex(md);
}

std::string download_id() {
  std::array<std::uint8_t, 16> b{};
  random_bytes(b);
  return to_hex(b);
}

// The `id` of a chunk or end request; empty when absent or not text (no download has that id).
std::string id_of(const bj::object& params) {
  const bj::value* id = params.if_contains("id");
  if (!id || !id->is_string()) return std::string();
  return std::string(id->get_string());
}


// A file opened for a download and digested, on a worker.
struct Opened {
  std::shared_ptr<SharedFile> file;
  struct stat status {};
  std::string digest;
};

Opened open_download(const std::string& path) {
  // Opened without following a link in the last component and without waiting on a FIFO.
  std::shared_ptr<SharedFile> file = SharedFile::open(path);
  try {
    struct stat status = *file->status();
    if (!S_ISREG(status.st_mode) || status.st_size <= 0 || status.st_size > DOWNLOAD_SIZE_LIMIT)
      throw Refusal(std::string(DOWNLOAD_BAD_SIZE));
    Fingerprint print = fingerprint(status);
    std::string digest = sha256_of(*file);
    auto after = file->status();
    if (!after || fingerprint(*after) != print) throw Refusal(std::string(DOWNLOAD_CHANGING));
    return Opened{std::move(file), status, std::move(digest)};
  } catch (...) {
    file->close();
    throw;
  }
}

}  // namespace

Downloads::Downloads(asio::any_io_executor workers, LanTransfer* lan) : workers_(std::move(workers)), lan_(lan) {}

Downloads::~Downloads() {
  // Files left open close with their last holder; their tickets go now.
  if (lan_)
    for (const auto& [id, d] : table_) lan_->revoke(id);
}

asio::awaitable<void> Downloads::close_files(std::vector<std::shared_ptr<SharedFile>> files) {
  if (files.empty()) co_return;
  // Closing waits for reads in flight (a LAN transfer's).
  auto job = [files = std::move(files)] {
    for (const auto& file : files) file->close();
  };
  co_await owned_file_work(workers_, std::move(job));
}

asio::awaitable<bj::object> Downloads::start(bj::value params, const FileSet& allowed) {
  const bj::object& p = params_object(params);
  std::string link;
  if (const bj::value* v = p.if_contains("path")) {
    if (!v->is_string()) throw Failure(FailureKind::wrong_type, "path must be text");
    link = std::string(v->get_string());
  }
  auto resolve = [link = std::move(link)] { return local_path(link); };
  std::string path = co_await worker_work(workers_, std::move(resolve));
  if (!allowed.contains(path)) throw Refusal(std::string(DOWNLOAD_NOT_LINKED));
  if (!has_apk_suffix(path)) throw Refusal(std::string(DOWNLOAD_NOT_APK));
  if (open_count() >= DOWNLOAD_LIMIT) throw Refusal(std::string(DOWNLOAD_TOO_MANY));

  auto opening = [path] { return open_download(path); };
  Opened opened = co_await owned_file_work(workers_, std::move(opening));
  std::string id = download_id();
  table_[id] = Download{opened.file, fingerprint(opened.status), static_cast<std::int64_t>(opened.status.st_size)};
  bj::object result{{"id", id},
                    {"name", fs::path(path).filename().string()},
                    {"size", static_cast<std::int64_t>(opened.status.st_size)},
                    {"sha256", opened.digest}};
  if (!lan_) co_return result;
  std::exception_ptr error;
  try {
    if (auto offer = co_await lan_->offer(id, opened.file, opened.status)) result["lan"] = std::move(*offer);
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return result;
  lan_->revoke(id);
  table_.erase(id);
  std::vector<std::shared_ptr<SharedFile>> files{opened.file};  // a local: g++ 12 mishandles braced lists in co_await
  co_await close_files(std::move(files));
  std::rethrow_exception(error);
}

asio::awaitable<bj::object> Downloads::chunk(bj::value params) {
  const bj::object& p = params_object(params);
  auto it = table_.find(id_of(p));
  if (it == table_.end()) throw Refusal(std::string(DOWNLOAD_GONE));
  Download d = it->second;
  const bj::value* offset_value = p.if_contains("offset");
  std::int64_t offset = -1;
  if (offset_value && offset_value->is_int64()) offset = offset_value->get_int64();
  else if (offset_value && offset_value->is_uint64() && offset_value->get_uint64() < static_cast<std::uint64_t>(d.size))
    offset = static_cast<std::int64_t>(offset_value->get_uint64());
  if (offset < 0 || offset >= d.size) throw Refusal(std::string(DOWNLOAD_BAD_OFFSET));

  auto job = [d, offset]() -> bj::object {
    auto status = d.file->status();
    if (!status || fingerprint(*status) != d.print) throw Refusal(std::string(DOWNLOAD_CHANGED));
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(PIECE_SIZE, d.size - offset));
    std::string bytes(want, '\0');
    std::size_t got = 0;
    while (got < want) {
      auto n = d.file->read_at(bytes.data() + got, want - got, offset + static_cast<std::int64_t>(got));
      if (!n || *n == 0) break;
      got += *n;
    }
    if (got == 0) throw Refusal(std::string(DOWNLOAD_READ_INTERRUPTED));
    bytes.resize(got);
    return bj::object{{"offset", offset}, {"data", base64_encode(bytes)}};
  };
  co_return co_await owned_file_work(workers_, std::move(job));
}

asio::awaitable<bj::object> Downloads::end(bj::value params) {
  std::string id = params.is_object() ? id_of(params.get_object()) : std::string();
  if (lan_) lan_->revoke(id);
  std::vector<std::shared_ptr<SharedFile>> files;
  if (auto it = table_.find(id); it != table_.end()) {
    files.push_back(std::move(it->second.file));
    table_.erase(it);
  }
  co_await close_files(std::move(files));
  co_return bj::object{{"complete", true}};
}

asio::awaitable<void> Downloads::close() {
  std::map<std::string, Download> open;
  open.swap(table_);
  std::vector<std::shared_ptr<SharedFile>> files;
  for (auto& [id, d] : open) {
    if (lan_) lan_->revoke(id);
    files.push_back(std::move(d.file));
  }
  co_await close_files(std::move(files));
}

}  // namespace velmora
