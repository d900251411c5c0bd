// The Office renderer on documents whose parts come from the fuzz input: a rendering or a refusal,
// never a crash, never more than the character cut.
//
// Input: parts separated by "\n--part--\n"; they become, in order, word/document.xml,
// xl/sharedStrings.xml, xl/worksheets/sheet1.xml, ppt/slides/slide2.xml and xl/worksheets/sheet10.xml
// of a ZIP archive with stored (uncompressed) entries, built here.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "files/office_document.hpp"
#include "common/errors.hpp"

namespace {

// Writes the low byte first, as ZIP fields require: 0x1234 becomes 34 12. Higher bits are dropped,
// so put32 sends its low half and then its high half through here.
void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// Writes each entry's header and body to the output while collecting the matching directory
// records separately, because the directory has to follow the last body. The bodies are views, so
// the fuzz input must outlive the call.
std::string stored_zip(const std::vector<std::pair<std::string, std::string_view>>& entries) {
  std::string out, directory;
  for (const auto& [name, body] : entries) {
    std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    // Taken before the header is appended: the directory must point at the header's first byte,
    // which is 0 for the first entry.
    std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    // The third field is the compression method. Zero means stored, so the compressed and
    // uncompressed sizes below are the same number.
    put16(out, 20), put16(out, 0), put16(out, 0), put16(out, 0), put16(out, 0);
    put32(out, crc), put32(out, static_cast<std::uint32_t>(body.size())), put32(out, static_cast<std::uint32_t>(body.size()));
    put16(out, static_cast<std::uint32_t>(name.size())), put16(out, 0);
    out += name;
    out += body;
    put32(directory, 0x02014b50);
    put16(directory, 20), put16(directory, 20), put16(directory, 0), put16(directory, 0), put16(directory, 0),
        put16(directory, 0);
    put32(directory, crc), put32(directory, static_cast<std::uint32_t>(body.size())),
        put32(directory, static_cast<std::uint32_t>(body.size()));
    put16(directory, static_cast<std::uint32_t>(name.size())), put16(directory, 0), put16(directory, 0),
        put16(directory, 0), put16(directory, 0);
    put32(directory, 0), put32(directory, offset);
    directory += name;
  }
  // Must be read before the directory is appended, since the end record gives where the directory
  // starts.
  std::uint32_t directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0), put16(out, 0), put16(out, static_cast<std::uint32_t>(entries.size())),
      put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(directory.size())), put32(out, directory_offset);
  put16(out, 0);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* NAMES[] = {"word/document.xml", "xl/sharedStrings.xml", "xl/worksheets/sheet1.xml",
                                "ppt/slides/slide2.xml", "xl/worksheets/sheet10.xml"};
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::pair<std::string, std::string_view>> entries;
  constexpr std::string_view SEPARATOR = "\n--part--\n";
  // An empty part between separators still becomes an empty entry, so input starting with a
  // separator leaves word/document.xml empty and fills xl/sharedStrings.xml. A trailing separator
  // adds nothing, and text after the fifth part is ignored.
  for (std::size_t i = 0; i < 5 && !in.empty(); ++i) {
    std::size_t end = in.find(SEPARATOR);
    entries.emplace_back(NAMES[i], in.substr(0, end));
    in = end == std::string_view::npos ? std::string_view() : in.substr(end + SEPARATOR.size());
  }
  std::string document = stored_zip(entries);
  try {
    std::string html = velmora::office_html_of(document);
    std::size_t characters = 0;
    // Skips UTF-8 continuation bytes (10xxxxxx), so C3 A9 counts as one character and the cut is
    // checked in characters, not bytes.
    for (unsigned char c : html) characters += (c & 0xC0) != 0x80;
    if (characters > velmora::TEXT_CUT) std::abort();
  } catch (const velmora::Refusal&) {
  }
  return 0;
}
