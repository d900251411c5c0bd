#include "files/zip_archive.hpp"

#include <zip.h>

#include <utility>

#include "files/text_decoding.hpp"
#include "common/encoding.hpp"
#include "common/errors.hpp"
#include "platform/shared_library.hpp"

// The build names the library to open (Linux); without a name the program was linked with it.
#ifndef VELMORA_LIBZIP_SONAME
#define VELMORA_LIBZIP_SONAME ""
#endif

namespace velmora {

namespace {

#define VELMORA_ZIP_CALLS(X) X(zip_discard) X(zip_error_fini) X(zip_error_init) X(zip_error_strerror) \
  X(zip_fclose) X(zip_file_strerror) X(zip_fopen_index) X(zip_fread) \
  X(zip_get_num_entries) X(zip_open_from_source) X(zip_source_buffer_create) X(zip_source_free) \
  X(zip_stat_index) X(zip_stat_init) X(zip_strerror)

VELMORA_LIBRARY_CALLS(ZipCalls, VELMORA_LIBZIP_SONAME, "libzip", VELMORA_ZIP_CALLS);
const ZipCalls& zip_calls() { return first_use<ZipCalls>(); }

[[noreturn]] void throw_zip_error(zip_t* archive, const std::string& what) {
  throw Refusal(what + ": " + zip_calls().zip_strerror(archive));
}

}  // namespace

void ZipArchive::Closer::operator()(zip* archive) const { zip_calls().zip_discard(archive); }
void ZipArchive::Reader::Closer::operator()(zip_file* file) const { zip_calls().zip_fclose(file); }

ZipArchive::ZipArchive(std::string_view bytes) {
  zip_error_t error;
  zip_calls().zip_error_init(&error);
  zip_source_t* source = zip_calls().zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    std::string message = zip_calls().zip_error_strerror(&error);
    zip_calls().zip_error_fini(&error);
    throw Refusal("Not a readable ZIP archive: " + message);
  }
  zip_t* archive = zip_calls().zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    std::string message = zip_calls().zip_error_strerror(&error);
    zip_calls().zip_source_free(source);
    zip_calls().zip_error_fini(&error);
    throw Refusal("Not a readable ZIP archive: " + message);
  }
  zip_calls().zip_error_fini(&error);
  archive_.reset(archive);
}

std::uint64_t ZipArchive::entry_count() const {
  zip_int64_t count = zip_calls().zip_get_num_entries(archive_.get(), 0);
  return count > 0 ? static_cast<std::uint64_t>(count) : 0;
}

ZipEntry ZipArchive::entry(std::uint64_t index) const {
  zip_stat_t st;
  zip_calls().zip_stat_init(&st);
  if (zip_calls().zip_stat_index(archive_.get(), index, 0, &st) != 0)
    throw_zip_error(archive_.get(), "Unreadable archive entry");
  return ZipEntry{index, st.name ? st.name : "", (st.valid & ZIP_STAT_SIZE) ? st.size : 0};
}

ZipArchive::Reader ZipArchive::open(const ZipEntry& entry) const {
  zip_file_t* file = zip_calls().zip_fopen_index(archive_.get(), entry.index, 0);
  if (!file) throw_zip_error(archive_.get(), "Cannot open " + entry.name);
  return Reader(file, entry.name);
}

std::size_t ZipArchive::Reader::read(char* data, std::size_t size) {
  zip_int64_t n = zip_calls().zip_fread(file_.get(), data, size);
  if (n < 0) throw Refusal("Cannot read " + name_ + ": " + zip_calls().zip_file_strerror(file_.get()));
  return static_cast<std::size_t>(n);
}

std::string archive_listing(std::string_view archive_bytes) {
  ZipArchive archive(archive_bytes);
  std::uint64_t count = archive.entry_count();
  std::string out;
  for (std::uint64_t i = 0; i < count && i < ARCHIVE_LISTING_LIMIT; ++i) {
    ZipEntry e = archive.entry(i);
    std::string size = std::to_string(e.size);
    if (i) out += '\n';
    if (size.size() < 10) out.append(10 - size.size(), ' ');
    out += size;
    out += "  ";
    // A name flagged as UTF-8 that is not: shown with replacement characters, as text must be.
    out += valid_utf8(e.name) ? e.name : decode_text(e.name, e.name.size());
  }
  return out;
}

}  // namespace velmora
