// Archive listings of arbitrary bytes: a listing or a refusal, never a crash, and at most 2000 lines.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "files/zip_archive.hpp"
#include "common/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    std::string listing = velmora::archive_listing(in);
    if (static_cast<std::size_t>(std::count(listing.begin(), listing.end(), '\n')) >= velmora::ARCHIVE_LISTING_LIMIT)
      std::abort();
  } catch (const velmora::Refusal&) {
  }
  return 0;
}
