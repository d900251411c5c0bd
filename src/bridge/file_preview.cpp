#include "bridge/file_preview.hpp"

#include <expat.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "bridge/file_links.hpp"
#include "bridge/mime_types.hpp"
#include "common/encoding.hpp"
#include "common/errors.hpp"
#include "platform/shared_library.hpp"

// The build names the library to open (Linux); without a name the program was linked with it.
#ifndef VELMORA_LIBZIP_SONAME
#define VELMORA_LIBZIP_SONAME ""
#endif
#ifndef VELMORA_EXPAT_SONAME
#define VELMORA_EXPAT_SONAME ""
#endif

namespace velmora {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Only the name is folded to lower case, and only its ASCII letters, so suffix must be given in
// lower case: "A.APK" matches ".apk", but nothing matches ".APK".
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

// Consulted only for names whose guessed MIME type does not begin with "text/". Entries must be
// lower case, and the array length has to follow when one is added.
constexpr std::array<std::string_view, 21> TEXT_SUFFIXES = {
    ".go",  ".js",  ".kt",  ".md",  ".py",  ".rs",   ".sh",   ".ts",   ".csv",  ".jsx",  ".log",
    ".sql", ".tsx", ".txt", ".xml", ".yml", ".java", ".json", ".toml", ".yaml", ".swift"};

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Code points in UTF-8 text (continuation bytes do not count).
std::size_t count_characters(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += !is_continuation(c);
  return n;
}

// The first `max_characters` characters of UTF-8 text.
void cut_characters(std::string& s, std::size_t max_characters) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(s[i]))) continue;
    if (n == max_characters) {
      s.resize(i);
      return;
    }
    ++n;
  }
}

// ---- ZIP archives in memory ----

// libzip is opened at the first archive (see platform/shared_library.hpp).
#define VELMORA_ZIP_CALLS(X) X(zip_discard) X(zip_error_fini) X(zip_error_init) X(zip_error_strerror) \
  X(zip_fclose) X(zip_file_strerror) X(zip_fopen_index) X(zip_fread) \
  X(zip_get_num_entries) X(zip_open_from_source) X(zip_source_buffer_create) X(zip_source_free) \
  X(zip_stat_index) X(zip_stat_init) X(zip_strerror)

VELMORA_LIBRARY_CALLS(ZipCalls, VELMORA_LIBZIP_SONAME, "libzip", VELMORA_ZIP_CALLS);
const ZipCalls& zip() { return first_use<ZipCalls>(); }

struct ZipCloser {
  void operator()(zip_t* z) const { zip().zip_discard(z); }
};
using Zip = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip().zip_fclose(f); }
};

Zip open_zip(std::string_view bytes) {
  zip_error_t error;
  zip().zip_error_init(&error);
  zip_source_t* source = zip().zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    std::string message = zip().zip_error_strerror(&error);
    zip().zip_error_fini(&error);
    throw Refusal("Not a readable ZIP archive: " + message);
  }
  zip_t* archive = zip().zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    std::string message = zip().zip_error_strerror(&error);
    zip().zip_source_free(source);
    zip().zip_error_fini(&error);
    throw Refusal("Not a readable ZIP archive: " + message);
  }
  zip().zip_error_fini(&error);
  return Zip(archive);
}

[[noreturn]] void throw_zip_error(zip_t* archive, const std::string& what) {
  throw Refusal(what + ": " + zip().zip_strerror(archive));
}

struct Entry {
  zip_uint64_t index;
  std::string name;
  zip_uint64_t size;
};

Entry stat_entry(zip_t* archive, zip_uint64_t index) {
  zip_stat_t st;
  zip().zip_stat_init(&st);
  if (zip().zip_stat_index(archive, index, 0, &st) != 0) throw_zip_error(archive, "Unreadable archive entry");
  Entry e{index, st.name ? st.name : "", (st.valid & ZIP_STAT_SIZE) ? st.size : 0};
  return e;
}

// ---- HTML output, cut at TEXT_CUT characters ----

class Html {
 public:
  bool full() const { return characters_ >= TEXT_CUT; }

  void raw(std::string_view s) {
    if (full()) return;
    out_.append(s);
    characters_ += count_characters(s);
  }

  void escaped(std::string_view s) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size() && !full(); ++i) {
      std::string_view entity;
      switch (s[i]) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        case '\'': entity = "&#x27;"; break;
        default: continue;
      }
      raw(s.substr(start, i - start));
      raw(entity);
      start = i + 1;
    }
    if (start < s.size()) raw(s.substr(start));
  }

  std::string take() {
    cut_characters(out_, TEXT_CUT);
    return std::move(out_);
  }

 private:
  std::string out_;
  std::size_t characters_ = 0;
};

// ---- XML parts ----

constexpr char NS_SEPARATOR = '\x01';  // cannot occur in a namespace name of well-formed XML
constexpr XML_Char NS_SEPARATOR_TEXT[] = {NS_SEPARATOR, 0};
constexpr std::string_view SPREADSHEET_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// Bounds on the work and memory of one part, whatever its bytes. Office parts carry no document type
// declaration, so one is refused outright: without it no entity can multiply the input, and every
// element and character costs a byte of a part that is at most PREVIEW_LIMIT long.
// Shared strings: their text, at most what the part holds.
constexpr std::size_t HELD_TEXT_LIMIT = PREVIEW_LIMIT;
// A worksheet's text in open cells and in rows not yet written, each cell and row counted with its
// bookkeeping. Real rows close long before (a cell holds at most 32767 characters).
constexpr std::size_t HELD_CELLS_LIMIT = 8 * 1024 * 1024;
// Paragraphs opened but not yet written (those nested in an open one).
constexpr std::size_t PENDING_PARAGRAPH_LIMIT = 100000;
// What the parser itself may allocate: each open element's name and namespace bindings, the token it
// is reading.
constexpr std::size_t PARSER_MEMORY_LIMIT = 8 * 1024 * 1024;
// Bytes the parser may hold in one unfinished token (a tag, a comment): it rescans them as more
// arrives until the token ends.
constexpr std::int64_t TOKEN_LIMIT = 1024 * 1024;

struct QName {
  std::string_view ns;  // empty: no namespace
  std::string_view local;
  bool namespaced = false;
};

QName split_name(const XML_Char* name) {
  std::string_view s(name);
  auto sep = s.find(NS_SEPARATOR);
  if (sep == std::string_view::npos) return {{}, s, false};
  return {s.substr(0, sep), s.substr(sep + 1), true};
}

// What a part's content handler sees; the parser drives it.
class PartHandler {
 public:
  virtual ~PartHandler() = default;
  virtual void start(const XML_Char* name, const XML_Char** attributes) = 0;
  virtual void end() = 0;
  virtual void text(std::string_view s) = 0;
  // A failure raised by the handler itself (it stops the parser); empty while there is none.
  std::string failure;
  // Set by the handler when the rest of the part cannot change what it shows (the HTML is full): the
  // parser stops without a failure.
  bool finished = false;
  // Raised by the handler whenever it records text or writes HTML; elements that pass without it
  // count towards QUIET_ELEMENT_LIMIT.
  std::size_t progress = 0;
};

void throw_if_stopped(const StopToken& stop) {
  if (stop.stop_requested()) throw Failure("cancelled", std::string(PREVIEW_STOPPED));
}

// expat is opened at the first XML part (see platform/shared_library.hpp).
#define VELMORA_XML_CALLS(X) X(XML_ErrorString) X(XML_GetCurrentByteIndex) X(XML_GetCurrentColumnNumber) \
  X(XML_GetCurrentLineNumber) X(XML_GetErrorCode) X(XML_Parse) X(XML_ParserCreate_MM) X(XML_ParserFree) \
  X(XML_SetCharacterDataHandler) X(XML_SetElementHandler) X(XML_SetStartDoctypeDeclHandler) X(XML_SetUserData) \
  X(XML_StopParser)

VELMORA_LIBRARY_CALLS(XmlCalls, VELMORA_EXPAT_SONAME, "expat", VELMORA_XML_CALLS);
const XmlCalls& xml() { return first_use<XmlCalls>(); }

// The parser's allocations, counted against PARSER_MEMORY_LIMIT per parser. expat's allocator calls
// carry no context: the parser at work on this thread is named by a thread-local (a parser lives and
// works on one thread), and each block records the count it belongs to in a header.
struct ParserMemory {
  std::size_t used = 0;
};
thread_local ParserMemory* working_parser = nullptr;

// Names a parser's count as the thread's for as long as the parser lives.
class ParserMemoryScope {
 public:
  explicit ParserMemoryScope(ParserMemory& memory) : previous_(std::exchange(working_parser, &memory)) {}
  ~ParserMemoryScope() { working_parser = previous_; }
  ParserMemoryScope(const ParserMemoryScope&) = delete;
  ParserMemoryScope& operator=(const ParserMemoryScope&) = delete;

 private:
  ParserMemory* previous_;
};

struct alignas(std::max_align_t) BlockHeader {
  std::size_t size;
  ParserMemory* memory;
};

void* counted_malloc(std::size_t size) {
  ParserMemory* memory = working_parser;
  if (!memory || size > PARSER_MEMORY_LIMIT - memory->used) return nullptr;
  auto* block = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (!block) return nullptr;
  *block = {size, memory};
  memory->used += size;
  return block + 1;
}

void counted_free(void* p) {
  if (!p) return;
  auto* block = static_cast<BlockHeader*>(p) - 1;
  block->memory->used -= block->size;
  std::free(block);
}

void* counted_realloc(void* p, std::size_t size) {
  if (!p) return counted_malloc(size);
  auto* block = static_cast<BlockHeader*>(p) - 1;
  ParserMemory* memory = block->memory;
  if (size > block->size && size - block->size > PARSER_MEMORY_LIMIT - memory->used) return nullptr;
  std::size_t old = block->size;
  auto* grown = static_cast<BlockHeader*>(std::realloc(block, sizeof(BlockHeader) + size));
  if (!grown) return nullptr;
  grown->size = size;
  memory->used = memory->used - old + size;
  return grown + 1;
}

const XML_Memory_Handling_Suite COUNTED_MEMORY = {&counted_malloc, &counted_realloc, &counted_free};


// Drives a handler with one part's XML and enforces the bounds above. A part that the handler finished
// early, or that ended in a flood of elements without text, simply ends.
class XmlParser {
 public:
  explicit XmlParser(PartHandler& handler)
      : handler_(handler), scope_(memory_), parser_(xml().XML_ParserCreate_MM(nullptr, &COUNTED_MEMORY, NS_SEPARATOR_TEXT)) {
    if (!parser_) throw Failure("io", "XML parser could not be created");
    xml().XML_SetUserData(parser_, this);
    xml().XML_SetElementHandler(parser_, &XmlParser::on_start, &XmlParser::on_end);
    xml().XML_SetCharacterDataHandler(parser_, &XmlParser::on_text);
    xml().XML_SetStartDoctypeDeclHandler(parser_, &XmlParser::on_doctype);
  }
  ~XmlParser() { xml().XML_ParserFree(parser_); }
  XmlParser(const XmlParser&) = delete;
  XmlParser& operator=(const XmlParser&) = delete;

  // False once the part has ended early: feed no more.
  bool feed(const char* data, std::size_t size, bool last) {
    while (!ended_ && (size > 0 || last)) {
      int piece = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
      bool final_piece = last && static_cast<std::size_t>(piece) == size;
      if (xml().XML_Parse(parser_, data, piece, final_piece) != XML_STATUS_OK && !ended_) fail();
      fed_ += piece;
      // The parser holds what follows its last event until the token there ends.
      if (!ended_ && fed_ - last_event_ > TOKEN_LIMIT) throw Refusal(std::string(TOKEN_TOO_LARGE));
      data += piece;
      size -= piece;
      if (final_piece) break;
    }
    return !ended_;
  }

 private:
  [[noreturn]] void fail() {
    if (!handler_.failure.empty()) throw Refusal(handler_.failure);
    throw Refusal(std::string(xml().XML_ErrorString(xml().XML_GetErrorCode(parser_))) + ": line " +
                  std::to_string(xml().XML_GetCurrentLineNumber(parser_)) + ", column " +
                  std::to_string(xml().XML_GetCurrentColumnNumber(parser_)));
  }
  void stop_with(std::string_view failure) {
    if (handler_.failure.empty()) handler_.failure = failure;
    xml().XML_StopParser(parser_, XML_FALSE);
  }
  void after_event() {
    last_event_ = xml().XML_GetCurrentByteIndex(parser_);
    if (!handler_.failure.empty()) {
      xml().XML_StopParser(parser_, XML_FALSE);
    } else if (handler_.finished && !ended_) {
      ended_ = true;
      xml().XML_StopParser(parser_, XML_FALSE);
    }
  }
  static void on_start(void* self, const XML_Char* name, const XML_Char** attributes) {
    auto* p = static_cast<XmlParser*>(self);
    if (p->ended_ || !p->handler_.failure.empty()) return;
    if (++p->depth_ > DEPTH_LIMIT) return p->stop_with(NESTING_TOO_DEEP);
    if (p->handler_.progress != p->progress_seen_) {
      p->progress_seen_ = p->handler_.progress;
      p->quiet_ = 0;
    } else if (++p->quiet_ > QUIET_ELEMENT_LIMIT) {
      p->handler_.finished = true;
      return p->after_event();
    }
    p->handler_.start(name, attributes);
    p->after_event();
  }
  static void on_end(void* self, const XML_Char*) {
    auto* p = static_cast<XmlParser*>(self);
    if (p->ended_ || !p->handler_.failure.empty()) return;
    --p->depth_;
    p->handler_.end();
    p->after_event();
  }
  static void on_text(void* self, const XML_Char* s, int len) {
    auto* p = static_cast<XmlParser*>(self);
    if (p->ended_ || !p->handler_.failure.empty()) return;
    p->handler_.text(std::string_view(s, static_cast<std::size_t>(len)));
    p->after_event();
  }
  static void on_doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<XmlParser*>(self)->stop_with(DOCTYPE_REFUSED);
  }

  PartHandler& handler_;
  ParserMemory memory_;  // before parser_: it outlives the parser's blocks
  ParserMemoryScope scope_;
  XML_Parser parser_;
  bool ended_ = false;
  std::size_t depth_ = 0;
  std::size_t quiet_ = 0;  // elements since the handler's last progress
  std::size_t progress_seen_ = 0;
  std::int64_t fed_ = 0;         // bytes given to the parser
  std::int64_t last_event_ = 0;  // where its last event began
};

// Streams one archive entry through the handler, never expanding past its recorded size, until the
// entry or the handler ends. Polls `stop` between pieces.
void parse_entry(zip_t* archive, const Entry& entry, PartHandler& handler, const StopToken& stop) {
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip().zip_fopen_index(archive, entry.index, 0));
  if (!file) throw_zip_error(archive, "Cannot open " + entry.name);
  XmlParser parser(handler);
  std::vector<char> buffer(64 * 1024);
  zip_uint64_t total = 0;
  for (;;) {
    throw_if_stopped(stop);
    zip_int64_t n = zip().zip_fread(file.get(), buffer.data(), buffer.size());
    if (n < 0) throw Refusal("Cannot read " + entry.name + ": " + zip().zip_file_strerror(file.get()));
    if (n == 0) break;
    total += static_cast<zip_uint64_t>(n);
    if (total > entry.size) throw Refusal(std::string(DOCUMENT_PART_TOO_LARGE));
    if (!parser.feed(buffer.data(), static_cast<std::size_t>(n), false)) return;
  }
  parser.feed(nullptr, 0, true);
}

// The shared strings of a workbook, kept as one text and the end of each string in it: an empty
// string costs four bytes, so a part of millions of them stays within a few times its own size.
class StringTable {
 public:
  // Room for what a part of `part_size` bytes can hold, reserved so that filling it never copies.
  void reserve(std::size_t part_size) {
    text_.reserve(part_size);
    ends_.reserve(part_size / 4);
  }
  void add() { ends_.push_back(ends_.empty() ? 0 : ends_.back()); }
  void append(std::string_view s) {
    text_.append(s);
    ends_.back() = static_cast<std::uint32_t>(text_.size());
  }
  std::size_t size() const { return ends_.size(); }
  std::string_view operator[](std::size_t i) const {
    std::uint32_t begin = i ? ends_[i - 1] : 0;
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }

 private:
  std::string text_;
  std::vector<std::uint32_t> ends_;
};

// Shared strings: the character data of each child of the root, in order.
class SharedStrings : public PartHandler {
 public:
  explicit SharedStrings(StringTable& strings) : strings_(strings) {}

  void start(const XML_Char*, const XML_Char**) override {
    if (++depth_ == 2) {
      held_ += sizeof(std::uint32_t);
      strings_.add();
      ++progress;
    }
  }
  void end() override { --depth_; }
  void text(std::string_view s) override {
    if (depth_ < 2) return;
    held_ += s.size();
    if (held_ > HELD_TEXT_LIMIT) {
      failure = std::string(DOCUMENT_PART_TOO_LARGE);
      return;
    }
    strings_.append(s);
    ++progress;
  }

 private:
  StringTable& strings_;
  int depth_ = 0;
  std::size_t held_ = 0;
};

// A text held by the character data stream of a part: [begin, end) bytes.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Word documents and slides: every element named p in a namespace is a paragraph whose text is the
// text held directly by the t elements inside it. Paragraph texts are ranges of one stream of t text,
// so nested paragraphs share it instead of copying it.
class Paragraphs : public PartHandler {
 public:
  explicit Paragraphs(Html& html) : html_(html) {}

  void start(const XML_Char* name, const XML_Char**) override {
    QName q = split_name(name);
    Open open;
    open.is_t = q.namespaced && q.local == "t";
    if (q.namespaced && q.local == "p") {
      if (pending_.size() >= PENDING_PARAGRAPH_LIMIT) {
        failure = std::string(DOCUMENT_PART_TOO_LARGE);
        return;
      }
      open.slot = pending_.size() + flushed_;
      pending_.push_back({Span{stream_.size(), std::string::npos}, stream_characters_});
      ++open_paragraphs_;
    }
    stack_.push_back(open);
  }

  void end() override {
    Open open = stack_.back();
    stack_.pop_back();
    if (open.slot == NONE) return;
    pending_[open.slot - flushed_].span.end = stream_.size();
    --open_paragraphs_;
    while (!pending_.empty() && pending_.front().span.end != std::string::npos) {
      Span s = pending_.front().span;
      if (s.end > s.begin) {
        html_.raw("<p>");
        html_.escaped(std::string_view(stream_).substr(s.begin, s.end - s.begin));
        html_.raw("</p>");
        ++progress;
      }
      pending_.pop_front();
      ++flushed_;
    }
    if (html_.full()) finished = true;
    if (open_paragraphs_ == 0) {
      stream_.clear();
      stream_characters_ = 0;
    }
  }

  void text(std::string_view s) override {
    if (stack_.empty() || !stack_.back().is_t || open_paragraphs_ == 0) return;
    // Past the cut nothing more can show: the first pending paragraph alone fills the rest.
    if (html_.full() || stream_characters_ - pending_.front().begin_characters > TEXT_CUT) return;
    stream_.append(s);
    stream_characters_ += count_characters(s);
    ++progress;
  }

 private:
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  struct Open {
    bool is_t = false;
    std::size_t slot = NONE;  // the paragraph's number in document order
  };
  struct Slot {
    Span span;
    std::size_t begin_characters;
  };

  Html& html_;
  std::vector<Open> stack_;
  std::deque<Slot> pending_;  // paragraphs not yet written, in document order
  std::size_t flushed_ = 0;   // paragraphs already written
  std::size_t open_paragraphs_ = 0;
  std::string stream_;
  std::size_t stream_characters_ = 0;
};

// Worksheets: every row of the SpreadsheetML namespace, each child of a row a cell.
class Worksheet : public PartHandler {
 public:
  Worksheet(Html& html, const StringTable& shared) : html_(html), shared_(shared) {}

  void start(const XML_Char* name, const XML_Char** attributes) override {
    QName q = split_name(name);
    bool main_ns = q.namespaced && q.ns == SPREADSHEET_NS;
    Open open;
    // The first child element of a cell's first v ends the v's own text.
    if (!stack_.empty() && stack_.back().v_of != NONE) {
      Cell& c = cells_[stack_.back().v_of];
      if (c.v_text_open) {
        c.v.end = stream_.size();
        c.v_text_open = false;
      }
    }
    if (!stack_.empty() && stack_.back().row != NONE) {
      Cell c;
      c.row = stack_.back().row;
      c.all.begin = stream_.size();
      for (const XML_Char** a = attributes; a && *a; a += 2)
        if (std::strcmp(a[0], "t") == 0 && std::strcmp(a[1], "s") == 0) c.shared = true;
      open.cell = cells_.size();
      cells_.push_back(c);
    }
    if (!stack_.empty() && stack_.back().cell != NONE && main_ns && q.local == "v") {
      Cell& c = cells_[stack_.back().cell];
      if (!c.has_v) {
        c.has_v = true;
        c.v_text_open = true;
        c.v.begin = c.v.end = stream_.size();
        open.v_of = stack_.back().cell;
      }
    }
    if (main_ns && q.local == "row") {
      open.row = rows_.size() + flushed_;
      rows_.emplace_back();
      held_ += sizeof(Row);
    }
    stack_.push_back(open);
    if (held_ > HELD_CELLS_LIMIT) failure = std::string(DOCUMENT_PART_TOO_LARGE);
  }

  void end() override {
    Open open = stack_.back();
    stack_.pop_back();
    if (open.v_of != NONE) {
      Cell& c = cells_[open.v_of];
      if (c.v_text_open) {
        c.v.end = stream_.size();
        c.v_text_open = false;
      }
    }
    if (open.cell != NONE) finish_cell(open.cell);
    if (open.row != NONE) {
      rows_[open.row - flushed_].closed = true;
      while (!rows_.empty() && rows_.front().closed) {
        write_row(rows_.front());
        rows_.pop_front();
        ++flushed_;
        ++progress;
      }
      if (html_.full()) finished = true;
    }
  }

  void text(std::string_view s) override {
    if (cells_.empty()) return;
    if (stream_.size() + s.size() + held_ > HELD_CELLS_LIMIT) {
      failure = std::string(DOCUMENT_PART_TOO_LARGE);
      return;
    }
    stream_.append(s);
    ++progress;
  }

  // The first failed shared-string lookup, reported once the part has parsed.
  std::string lookup_failure;

 private:
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  struct Open {
    std::size_t row = NONE;   // this element is a row: its number in document order
    std::size_t cell = NONE;  // this element is a cell: its place in cells_
    std::size_t v_of = NONE;  // this element is the first v of that cell
  };
  struct Cell {
    std::size_t row = NONE;
    Span all;
    Span v;
    bool has_v = false;
    bool v_text_open = false;
    bool shared = false;
  };
  struct RowCell {
    std::optional<std::size_t> shared_index;
    std::string text;
  };
  struct Row {
    std::vector<RowCell> cells;
    bool closed = false;
  };

  void finish_cell(std::size_t index) {
    Cell c = cells_[index];
    c.all.end = stream_.size();
    Span use = (c.has_v && c.v.end > c.v.begin) ? c.v : c.all;
    std::string_view text = std::string_view(stream_).substr(use.begin, use.end - use.begin);
    RowCell rc;
    if (c.shared) {
      auto found = lookup(text);
      if (found) rc.shared_index = *found;
    } else if (!html_.full()) {
      rc.text.assign(text);
      held_ += text.size();
    }
    held_ += sizeof(RowCell);
    rows_[c.row - flushed_].cells.push_back(std::move(rc));
    if (held_ > HELD_CELLS_LIMIT) failure = std::string(DOCUMENT_PART_TOO_LARGE);
    // Cells close innermost first: the one closing is the last one open.
    cells_.pop_back();
    if (cells_.empty()) stream_.clear();
  }

  std::optional<std::size_t> lookup(std::string_view text) {
    // A decimal number, white space around it allowed.
    std::size_t b = 0, e = text.size();
    auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; };
    while (b < e && space(text[b])) ++b;
    while (e > b && space(text[e - 1])) --e;
    std::string_view digits = text.substr(b, e - b);
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    bool decimal = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    if (!decimal) {
      if (lookup_failure.empty())
        lookup_failure = "invalid literal for a shared-string index: '" + std::string(text.substr(0, 100)) + "'";
      return std::nullopt;
    }
    std::size_t value = 0;
    bool overflow = false;
    for (char ch : digits) {
      if (value > (static_cast<std::size_t>(-1) - 9) / 10) overflow = true;
      value = value * 10 + static_cast<std::size_t>(ch - '0');
    }
    if (overflow || value >= shared_.size()) {
      if (lookup_failure.empty())
        lookup_failure = "shared-string index out of range: " + std::string(digits.substr(0, 100));
      return std::nullopt;
    }
    return value;
  }

  void write_row(Row& row) {
    html_.raw("<tr>");
    for (auto& cell : row.cells) {
      if (html_.full()) break;
      html_.raw("<td>");
      if (cell.shared_index)
        html_.escaped(shared_[*cell.shared_index]);
      else
        html_.escaped(cell.text);
      html_.raw("</td>");
      held_ -= std::min(held_, cell.text.size());
    }
    html_.raw("</tr>");
    held_ -= std::min(held_, sizeof(Row) + row.cells.size() * sizeof(RowCell));
  }

  Html& html_;
  const StringTable& shared_;
  std::vector<Open> stack_;
  std::vector<Cell> cells_;  // open cells, outermost first
  std::deque<Row> rows_;     // rows not yet written, in document order
  std::size_t flushed_ = 0;
  std::string stream_;  // character data inside open cells
  std::size_t held_ = 0;
};

// The number directly before ".xml" in a part name, without leading zeros ("" for none).
std::string_view part_number(std::string_view name) {
  name.remove_suffix(4);
  std::size_t i = name.size();
  while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') --i;
  std::string_view digits = name.substr(i);
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  if (digits == "0") digits = {};
  return digits;
}

bool numeric_less(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// `prefix` followed by one or more ASCII digits and ".xml", the whole name.
bool numbered_part(std::string_view name, std::string_view prefix) {
  if (name.size() <= prefix.size() + 4 || name.substr(0, prefix.size()) != prefix) return false;
  if (name.substr(name.size() - 4) != ".xml") return false;
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Standard base64 of the bytes straight into a JSON string.
bj::string base64_string(std::string_view bytes) {
  bj::string out;
  out.resize((bytes.size() + 2) / 3 * 4);
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  // EVP_EncodeBlock takes an int length: go in slices.
  constexpr std::size_t SLICE = 3 * 1024 * 1024;
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t n = std::min(SLICE, bytes.size() - done);
    if (done + n < bytes.size() && n % 3) n -= n % 3;
    EVP_EncodeBlock(dst + done / 3 * 4, src + done, static_cast<int>(n));
    done += n;
  }
  return out;
}

// Bytes read at a time, between polls of the stop flag.
constexpr std::size_t READ_STEP = 1024 * 1024;

// Opens the resolved path without following a link that appeared since it was resolved, and reads
// it through the same descriptor that was checked, so a file swapped or grown between the checks
// cannot pass them.
std::string read_checked(const std::string& path, const StopToken& stop) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // With O_NOFOLLOW, ELOOP also reports that the last component is now a symbolic link. That
    // counts as gone, because the path was free of links when it was resolved.
    if (err == ENOENT || err == ENOTDIR || err == ELOOP) throw Refusal(std::string(PREVIEW_FILE_GONE));
    throw Refusal(std::strerror(err));
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) throw Refusal(std::strerror(errno));
  // Directories, pipes and devices end here before any read. O_NONBLOCK let a pipe without a
  // writer get this far instead of hanging in open.
  if (!S_ISREG(st.st_mode)) throw Refusal(std::string(PREVIEW_FILE_GONE));
  if (static_cast<std::uint64_t>(st.st_size) > PREVIEW_LIMIT) throw Refusal(std::string(PREVIEW_FILE_TOO_LARGE));
  std::string bytes;
  // One byte more than expected shows a file that grew after the size check.
  std::size_t capacity = static_cast<std::size_t>(st.st_size) + 1;
  bytes.resize(capacity);
  std::size_t used = 0;
  for (;;) {
    // Reached only when the file outgrew its checked size. The buffer gains 1 MiB at a time up to
    // PREVIEW_LIMIT + 1, and filling that last byte proves the file too large.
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

bj::object error_object(std::string_view text) { return bj::object{{"error", text}}; }

}  // namespace

// Goes by the name alone, never the content. Office suffixes and archives are settled before the
// MIME guess, so that guess cannot turn them into text.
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

std::string decode_text(std::string_view bytes, std::size_t max_characters) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(std::min(n, max_characters * 4));
  std::size_t characters = 0;
  std::size_t run = 0;  // start of the valid bytes not yet copied
  std::size_t i = 0;
  auto flush = [&](std::size_t upto) {
    out.append(bytes.data() + run, upto - run);
  };
  while (i < n && characters < max_characters) {
    // ASCII eight bytes at a time while the cut is far away.
    if (s[i] < 0x80) {
      while (i + 8 <= n && max_characters - characters > 8) {
        std::uint64_t word;
        std::memcpy(&word, s + i, 8);
        if (word & 0x8080808080808080ull) break;
        i += 8;
        characters += 8;
      }
      if (i < n && s[i] < 0x80 && characters < max_characters) {
        ++i;
        ++characters;
      }
      continue;
    }
    unsigned char c = s[i];
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else len = 0;
    // The longest prefix of a valid sequence: one replacement character stands for it.
    std::size_t valid = 0;
    if (len) {
      valid = 1;
      if (i + 1 < n && s[i + 1] >= lo && s[i + 1] <= hi) {
        valid = 2;
        while (valid < len && i + valid < n && is_continuation(s[i + valid])) ++valid;
      }
    }
    if (len && valid == len) {
      i += len;
      ++characters;
      continue;
    }
    flush(i);
    out.append("\xEF\xBF\xBD");
    ++characters;
    i += std::max<std::size_t>(valid, 1);
    run = i;
  }
  flush(i);
  return out;
}

std::string archive_listing(std::string_view archive_bytes) {
  Zip archive = open_zip(archive_bytes);
  zip_int64_t count = zip().zip_get_num_entries(archive.get(), 0);
  std::string out;
  for (zip_int64_t i = 0; i < count && static_cast<std::size_t>(i) < ARCHIVE_LISTING_LIMIT; ++i) {
    Entry e = stat_entry(archive.get(), static_cast<zip_uint64_t>(i));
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

std::string office_html_of(std::string_view document, StopToken stop) {
  Zip archive = open_zip(document);
  zip_int64_t count = zip().zip_get_num_entries(archive.get(), 0);
  std::vector<Entry> parts;
  std::optional<Entry> shared_part;
  std::uint64_t expanded = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    Entry e = stat_entry(archive.get(), static_cast<zip_uint64_t>(i));
    if (e.name == "word/document.xml" || numbered_part(e.name, "ppt/slides/slide") ||
        numbered_part(e.name, "xl/worksheets/sheet")) {
      expanded += e.size;
      parts.push_back(std::move(e));
    } else if (e.name == "xl/sharedStrings.xml" && !shared_part) {
      expanded += e.size;
      shared_part = std::move(e);
    }
  }
  if (expanded > PREVIEW_LIMIT) throw Refusal(std::string(DOCUMENT_TOO_LARGE));
  std::stable_sort(parts.begin(), parts.end(), [](const Entry& a, const Entry& b) {
    return numeric_less(part_number(a.name), part_number(b.name));
  });

  StringTable shared;
  if (shared_part) {
    if (shared_part->size > PREVIEW_LIMIT) throw Refusal(std::string(DOCUMENT_PART_TOO_LARGE));
    shared.reserve(shared_part->size);
    SharedStrings handler(shared);
    parse_entry(archive.get(), *shared_part, handler, stop);
  }

  Html html;
  for (const Entry& part : parts) {
    if (html.full()) break;  // nothing more can show
    if (part.size > PREVIEW_LIMIT) throw Refusal(std::string(DOCUMENT_PART_TOO_LARGE));
    if (part.name.starts_with("xl/")) {
      html.raw("<h3>");
      html.escaped(std::string_view(part.name).substr(part.name.rfind('/') + 1));
      html.raw("</h3><table>");
      Worksheet sheet(html, shared);
      parse_entry(archive.get(), part, sheet, stop);
      if (!sheet.lookup_failure.empty()) throw Refusal(sheet.lookup_failure);
      html.raw("</table>");
    } else {
      Paragraphs paragraphs(html);
      parse_entry(archive.get(), part, paragraphs, stop);
    }
  }
  return html.take();
}

std::string office_html(const fs::path& path) {
  // Takes the path as it stands, with no link resolution and no allowed set. A path whose last
  // component is a symbolic link is refused by read_checked.
  std::string bytes = read_checked(path.string(), {});
  return office_html_of(bytes);
}

bj::object read_preview(const bj::value& link, const FileSet& allowed, StopToken stop) {
  try {
    if (!link.is_string()) return error_object(NOT_A_LOCAL_LINK);
    std::string path = local_path(std::string_view(link.get_string()));
    if (!allowed.contains(path)) return error_object(PREVIEW_NOT_LINKED);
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
    result["data"] = base64_string(bytes);
    // The phone reads the fields by name; keep the documented order for readers of the raw text.
    bj::object ordered;
    for (const char* key : {"name", "mime", "size", "data", "html", "note", "text"})
      if (auto* v = result.if_contains(key)) ordered[key] = std::move(*v);
    return ordered;
  } catch (const Refusal& e) {
    return error_object(e.what());
  } catch (const std::bad_alloc&) {
    return error_object(DOCUMENT_PART_TOO_LARGE);
  } catch (const std::exception& e) {
    return error_object(e.what());
  }
}

void add_preview_method(LocalMethodTable& table) {
  LocalMethod read;
  read.runs_on = LocalMethod::RunsOn::worker;
  read.handler = [](LocalCall& call) -> bj::value {
    // A call without a path passes this empty string on, which link resolution refuses, so the
    // phone gets an error object like that of any other bad link.
    bj::value path = bj::string();
    if (call.params.is_object())
      if (const bj::value* p = call.params.get_object().if_contains("path")) path = *p;
    return read_preview(path, *call.files.allowed, call.ended);
  };
  read.chunked = true;
  read.as_is = true;
  table.emplace("mobile/files/read", std::move(read));
}

}  // namespace velmora
