#pragma once
// The XML parts of Office documents, parsed by expat (opened at the first part, see
// platform/shared_library.hpp) within fixed bounds on work and memory, whatever the part's bytes.
// Office parts carry no document type declaration, so one is refused outright: without it no entity
// can multiply the input, and every element and character costs a byte of the part.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace velmora {

// Elements open at once in an Office part (real documents stay far below).
inline constexpr std::size_t DEPTH_LIMIT = 256;
// Elements in a row that record no text: such a flood ends the part (what it showed stays).
inline constexpr std::size_t QUIET_ELEMENT_LIMIT = 200000;

inline constexpr std::string_view DOCTYPE_REFUSED = "Document type declarations are not allowed in Office parts";
inline constexpr std::string_view NESTING_TOO_DEEP = "Elements nested too deeply";
inline constexpr std::string_view TOKEN_TOO_LARGE = "XML token too large";

// An element's name as the parser reports it, split at the namespace.
struct QName {
  std::string_view ns;  // empty: no namespace
  std::string_view local;
  bool namespaced = false;
};
QName split_name(const char* name);

// What a part's content handler sees; the parser drives it.
class PartHandler {
 public:
  virtual ~PartHandler() = default;
  // `name` as split_name reads it; `attributes` alternate names and values up to a null.
  virtual void start(const char* name, const char** attributes) = 0;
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

// Drives a handler with one part's XML and enforces the bounds. A part that the handler finished
// early, or that ended in a flood of elements without text, simply ends. A parser lives and works on
// one thread.
class XmlPartParser {
 public:
  // Throws Failure "io" when expat cannot make a parser.
  explicit XmlPartParser(PartHandler& handler);
  ~XmlPartParser();
  XmlPartParser(const XmlPartParser&) = delete;
  XmlPartParser& operator=(const XmlPartParser&) = delete;

  // The next bytes of the part, `last` with its end. Throws Refusal with the handler's failure, the
  // parser's description of malformed XML (with line and column), or a bound's text. False once the
  // part has ended early: feed no more.
  bool feed(const char* data, std::size_t size, bool last);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
