/*
 * Reads one string from the top dictionary of a property list through CoreFoundation, which tells
 * the binary and XML forms apart by itself. A missing file or one without a dictionary at the top
 * throws, while an absent key or a value of another type gives nullopt. Objects made on the way
 * are released at return or throw by their CfRef.
 */
#include <CoreFoundation/CoreFoundation.h>

#include <vector>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "platform/property_list.hpp"

namespace velmora {

namespace {

// 16,777,216 bytes; a larger file is refused before CoreFoundation parses it.
constexpr std::size_t MAX_PLIST_BYTES = 16u << 20;

// Owns the one reference that a Create function returns. Copies are forbidden because two owners
// would release it twice, and the null test is needed because CFRelease must not be given null.
template <typename T>
struct CfRef {
  T ref = nullptr;
  explicit CfRef(T r) : ref(r) {}
  CfRef(const CfRef&) = delete;
  CfRef& operator=(const CfRef&) = delete;
  ~CfRef() {
    if (ref) CFRelease(ref);
  }
};

}  // namespace

std::optional<std::string> read_plist_string(const std::filesystem::path& file, const std::string& key) {
  auto text = read_file(file);
  if (!text) throw Failure(FailureKind::io, "Cannot read " + file.string() + ": no such file");
  if (text->size() > MAX_PLIST_BYTES) throw Failure(FailureKind::plist, file.string() + " is not a property list");
  CfRef<CFDataRef> data(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text->data()),
                                     static_cast<CFIndex>(text->size())));
  if (!data.ref) throw Failure(FailureKind::io, "Out of memory reading " + file.string());
  CfRef<CFPropertyListRef> root(
      CFPropertyListCreateWithData(kCFAllocatorDefault, data.ref, kCFPropertyListImmutable, nullptr, nullptr));
  if (!root.ref || CFGetTypeID(root.ref) != CFDictionaryGetTypeID())
    throw Failure(FailureKind::plist, file.string() + " is not a property list with a dictionary at the top");
  CfRef<CFStringRef> cf_key(CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(key.data()),
                                                    static_cast<CFIndex>(key.size()), kCFStringEncodingUTF8, false));
  if (!cf_key.ref) return std::nullopt;
  // The dictionary keeps ownership of the item, so it gets no CfRef and is valid only while `root`
  // lives.
  auto item = CFDictionaryGetValue(static_cast<CFDictionaryRef>(root.ref), cf_key.ref);
  if (!item || CFGetTypeID(item) != CFStringGetTypeID()) return std::nullopt;
  auto str = static_cast<CFStringRef>(item);
  CFIndex length = CFStringGetLength(str);
  // The length counts UTF-16 units, so the buffer is sized for the worst case of three UTF-8 bytes
  // each, plus the closing NUL: 10 units ask for 31 bytes.
  CFIndex size = CFStringGetMaximumSizeForEncoding(length, kCFStringEncodingUTF8) + 1;
  std::vector<char> buf(static_cast<std::size_t>(size));
  if (!CFStringGetCString(str, buf.data(), size, kCFStringEncodingUTF8)) return std::nullopt;
  return std::string(buf.data());
}

}  // namespace velmora
