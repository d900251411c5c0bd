#include "files/office_xml.hpp"

#include <expat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include "common/errors.hpp"
#include "platform/shared_library.hpp"

// The build names the library to open (Linux); without a name the program was linked with it.
#ifndef VELMORA_EXPAT_SONAME
#define VELMORA_EXPAT_SONAME ""
#endif

namespace velmora {

static_assert(std::is_same_v<XML_Char, char>, "expat built for UTF-8 names");

namespace {

constexpr char NS_SEPARATOR = '\x01';  // cannot occur in a namespace name of well-formed XML
constexpr XML_Char NS_SEPARATOR_TEXT[] = {NS_SEPARATOR, 0};

// What the parser itself may allocate: each open element's name and namespace bindings, the token it
// is reading.
constexpr std::size_t PARSER_MEMORY_LIMIT = 8 * 1024 * 1024;
// Bytes the parser may hold in one unfinished token (a tag, a comment): it rescans them as more
// arrives until the token ends.
constexpr std::int64_t TOKEN_LIMIT = 1024 * 1024;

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

}  // namespace

QName split_name(const char* name) {
  std::string_view s(name);
  auto sep = s.find(NS_SEPARATOR);
  if (sep == std::string_view::npos) return {{}, s, false};
  return {s.substr(0, sep), s.substr(sep + 1), true};
}

class XmlPartParser::Impl {
 public:
  explicit Impl(PartHandler& handler)
      : handler_(handler), scope_(memory_), parser_(xml().XML_ParserCreate_MM(nullptr, &COUNTED_MEMORY, NS_SEPARATOR_TEXT)) {
    if (!parser_) throw Failure(FailureKind::io, "XML parser could not be created");
    xml().XML_SetUserData(parser_, this);
    xml().XML_SetElementHandler(parser_, &Impl::on_start, &Impl::on_end);
    xml().XML_SetCharacterDataHandler(parser_, &Impl::on_text);
    xml().XML_SetStartDoctypeDeclHandler(parser_, &Impl::on_doctype);
  }
  ~Impl() { xml().XML_ParserFree(parser_); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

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
    auto* p = static_cast<Impl*>(self);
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
    auto* p = static_cast<Impl*>(self);
    if (p->ended_ || !p->handler_.failure.empty()) return;
    --p->depth_;
    p->handler_.end();
    p->after_event();
  }
  static void on_text(void* self, const XML_Char* s, int len) {
    auto* p = static_cast<Impl*>(self);
    if (p->ended_ || !p->handler_.failure.empty()) return;
    p->handler_.text(std::string_view(s, static_cast<std::size_t>(len)));
    p->after_event();
  }
  static void on_doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Impl*>(self)->stop_with(DOCTYPE_REFUSED);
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

XmlPartParser::XmlPartParser(PartHandler& handler) : impl_(std::make_unique<Impl>(handler)) {}
XmlPartParser::~XmlPartParser() = default;

bool XmlPartParser::feed(const char* data, std::size_t size, bool last) { return impl_->feed(data, size, last); }

}  // namespace velmora
