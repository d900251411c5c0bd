// File services: an upload of 20 MiB in 256 KiB pieces through the method handlers (base64 decode,
// append, digest at the end) beside OpenSSL's base64 decode + SHA-256 + write of the same bytes; the
// preview of a 20 MiB UTF-8 text beside reading it plus a plain UTF-8 validation pass; the preview of
// a 5 MiB .xlsx made by openpyxl beside reading it; and the peak extra heap of the 20 MiB text preview
// (every operator new counted) as a multiple of the file size.
// Usage: files_bench [work folder]   (default: a fresh folder under /tmp; the .xlsx is made once by
// /usr/bin/python3 with openpyxl and kept in the folder)
#include <fcntl.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "router/router.hpp"
#include "files/file_preview.hpp"
#include "files/uploads.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"

namespace {

// Times an upload and two previews against plainer work on the same bytes, and prints the figures.
// main runs the stages in sequence, upload, text preview, then .xlsx preview; they share the work
// folder, and the previews also share the set of allowed paths. Each timed body goes through
// best_ms. The replaced operator new and delete keep two process-wide counters, which only the
// heap measurement reads: it resets the peak just before its one preview and reads it afterwards.
std::atomic<std::size_t> current{0};
std::atomic<std::size_t> peak{0};

void* counted(std::size_t n) {
  // malloc(0) may return null, which the next line would take for exhausted memory, so an empty
  // request asks for one byte.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  // Counts the block's usable size rather than n, because uncounted can ask for that same figure
  // again from the pointer alone. fetch_add returns the old total, so the size is added once more
  // to get the new one.
  std::size_t now = current.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  std::size_t seen = peak.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends either when this total is stored or when
  // another thread has already recorded a higher one.
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
  return p;
}

void uncounted(void* p) noexcept {
  if (!p) return;
  // The size has to be read before the free, while the block still belongs to the caller.
  current.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

// The plain, array and sized forms all lead to the same two functions, so the counter goes up and
// down by equal amounts. The over-aligned forms are not replaced, and their memory is not counted.
void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t UPLOAD_BYTES = 20 * 1024 * 1024;
// Divides UPLOAD_BYTES exactly: 20 MiB / 256 KiB = 80 full pieces, with no short one at the end.
constexpr std::size_t PIECE = 256 * 1024;
// Odd, so that one round is the middle one: of 7 sorted times best_ms takes index 3, with three on
// either side.
constexpr int ROUNDS = 7;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

template <typename F>
double best_ms(F&& f) {
  std::vector<double> times;
  for (int i = 0; i < ROUNDS; ++i) {
    auto t = Clock::now();
    f();
    times.push_back(ms_since(t));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];  // the median: the machine is shared
}

// Takes the size from the end position, so the string is allocated once and filled by one read.
// The file must exist.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string s;
  in.seekg(0, std::ios::end);
  s.resize(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  return s;
}

void write_all(const fs::path& p, std::string_view s) {
  std::ofstream out(p, std::ios::binary);
  out.write(s.data(), static_cast<std::streamsize>(s.size()));
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "velmora-files-bench";
  fs::create_directories(work);

  // ---- upload ----
  std::string content(UPLOAD_BYTES, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string digest = velmora::sha256_hex(content);
  std::vector<std::string> pieces;
  for (std::size_t o = 0; o < content.size(); o += PIECE) pieces.push_back(velmora::base64_encode(content.substr(o, PIECE)));

  const velmora::LocalMethodTable& table = velmora::local_methods();
  const auto& start = table.at("mobile/files/uploadStart");
  const auto& chunk = table.at("mobile/files/uploadChunk");
  int round = 0;
  // The handlers run on a loop of their own with a worker pool, as in a session.
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  auto on_loop = [&](auto op) {
    auto done = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
    io.restart();
    io.run();
    return done.get();
  };
  double upload_ms = best_ms([&] {
    velmora::LocalCall call;
    call.uploads = std::make_shared<velmora::Uploads>(work / "staging", pool.get_executor());
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++round);
    call.params = bj::object{{"id", id}, {"name", "upload.bin"}, {"size", UPLOAD_BYTES}, {"sha256", digest}};
    on_loop(start.handler(call));
    std::size_t offset = 0;
    bj::value result;
    for (const auto& piece : pieces) {
      call.params = bj::object{{"id", id}, {"offset", offset}, {"data", piece}};
      result = on_loop(chunk.handler(call));
      offset += std::min(PIECE, UPLOAD_BYTES - offset);
    }
    if (!result.as_object().contains("complete")) std::abort();
  });
  double raw_ms = best_ms([&] {
    std::string out(UPLOAD_BYTES + 3, '\0');
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    int fd = ::open((work / "raw.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (const auto& piece : pieces) {
      int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                              reinterpret_cast<const unsigned char*>(piece.data()), static_cast<int>(piece.size()));
      std::size_t len = static_cast<std::size_t>(n) - (piece.ends_with("==") ? 2 : piece.ends_with("=") ? 1 : 0);
      EVP_DigestUpdate(ctx, out.data(), len);
      if (::write(fd, out.data(), len) != static_cast<ssize_t>(len)) std::abort();
    }
    ::close(fd);
    unsigned char md[32];
    unsigned int mdlen;
    EVP_DigestFinal_ex(ctx, md, &mdlen);
    EVP_MD_CTX_free(ctx);
  });
  double mb = UPLOAD_BYTES / 1e6;
  std::printf("upload 20 MiB in 256 KiB chunks: handlers %.1f MB/s (%.1f ms); OpenSSL decode+SHA-256+write %.1f MB/s "
              "(%.1f ms); ratio %.0f%%\n",
              mb / (upload_ms / 1000), upload_ms, mb / (raw_ms / 1000), raw_ms, 100 * raw_ms / upload_ms);
  fs::remove_all(work / "staging");

  // ---- text preview ----
  std::string text;
  const std::string line = "第 1 行：the quick brown fox jumps over the lazy dog — 敏捷的棕色狐狸跳过了懒狗。\n";
  while (text.size() + line.size() <= velmora::PREVIEW_LIMIT) text += line;
  text.append(velmora::PREVIEW_LIMIT - text.size(), 'x');
  fs::path text_file = work / "big.txt";
  write_all(text_file, text);
  std::string().swap(text);
  velmora::FileSet allowed;
  allowed.insert(fs::canonical(text_file).string());
  bj::value link(fs::canonical(text_file).string());
  double preview_ms = best_ms([&] {
    bj::object r = velmora::read_preview(link, allowed);
    if (!r.contains("text")) std::abort();
  });
  double read_validate_ms = best_ms([&] {
    std::string s = read_all(text_file);
    if (!velmora::valid_utf8(s)) std::abort();
  });
  std::printf("preview of a 20 MiB UTF-8 text: %.1f ms; read + UTF-8 validation %.1f ms; ratio %.2fx\n", preview_ms,
              read_validate_ms, preview_ms / read_validate_ms);

  std::size_t before = current.load();
  peak.store(before);
  {
    bj::object r = velmora::read_preview(link, allowed);
    if (!r.contains("text")) std::abort();
  }
  std::printf("peak extra heap of the 20 MiB text preview: %.1f MiB = %.2fx the file\n",
              (peak.load() - before) / 1048576.0, double(peak.load() - before) / velmora::PREVIEW_LIMIT);

  // ---- .xlsx preview ----
  fs::path sheet = work / "bench5.xlsx";
  if (!fs::exists(sheet)) {
    std::string command =
        "/usr/bin/python3 -c \"import openpyxl,random,string,sys\n"
        "random.seed(1)\nA=string.ascii_letters+string.digits\n"
        "wb=openpyxl.Workbook(write_only=True)\nws=wb.create_sheet('data')\n"
        "for i in range(55000): ws.append([i,''.join(random.choices(A,k=40)),random.random(),''.join(random.choices(A,k=30))])\n"
        "wb.save(sys.argv[1])\" " +
        sheet.string();
    if (std::system(command.c_str()) != 0) return 1;
  }
  allowed.insert(fs::canonical(sheet).string());
  bj::value sheet_link(fs::canonical(sheet).string());
  double xlsx_ms = best_ms([&] {
    bj::object r = velmora::read_preview(sheet_link, allowed);
    if (!r.contains("html")) std::abort();
  });
  double xlsx_read_ms = best_ms([&] { (void)read_all(sheet); });
  std::printf("preview of a %.1f MB .xlsx (openpyxl): %.1f ms; reading it %.1f ms\n", fs::file_size(sheet) / 1e6,
              xlsx_ms, xlsx_read_ms);
  return 0;
}
