#pragma once
// ZIP archives held in memory, read through libzip (opened at the first archive, see
// platform/shared_library.hpp): their entries, each entry's expanded bytes, and the listing a preview
// shows for an archive.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct zip;
struct zip_file;

namespace velmora {

// Entries of an archive listing.
inline constexpr std::size_t ARCHIVE_LISTING_LIMIT = 2000;

struct ZipEntry {
  std::uint64_t index = 0;
  std::string name;
  std::uint64_t size = 0;  // expanded, as the central directory states it (0 when it states none)
};

// Reads only. Every failure is a Refusal with libzip's description.
class ZipArchive {
 public:
  // The archive in `bytes`, which must outlive it.
  explicit ZipArchive(std::string_view bytes);

  std::uint64_t entry_count() const;
  ZipEntry entry(std::uint64_t index) const;

  // One entry's expanded bytes, in pieces. Nothing here holds them to the stated size: the caller
  // counts what it reads.
  class Reader {
   public:
    // Up to `size` bytes into `data`; 0 once the entry has ended.
    std::size_t read(char* data, std::size_t size);

   private:
    friend class ZipArchive;
    struct Closer {
      void operator()(zip_file* file) const;
    };
    Reader(zip_file* file, std::string name) : file_(file), name_(std::move(name)) {}
    std::unique_ptr<zip_file, Closer> file_;
    std::string name_;
  };
  Reader open(const ZipEntry& entry) const;

 private:
  struct Closer {
    void operator()(zip* archive) const;
  };
  std::unique_ptr<zip, Closer> archive_;
};

// The listing of a ZIP archive held in memory: its first ARCHIVE_LISTING_LIMIT entries in central
// directory order, each "<size right-aligned in 10>  <name>", joined by line feeds. Throws Refusal for
// an archive the reader cannot open.
std::string archive_listing(std::string_view archive);

}  // namespace velmora
