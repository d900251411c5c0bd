/*
 * Reads one string from the top dictionary of a property list, binary or XML, with libplist opened
 * at first use. The file is read and its size checked before the library is touched; then it is
 * parsed into a node tree and the string is copied out. A missing file or one without a dictionary
 * at the top throws, while an absent key or a value of another type gives nullopt.
 */
#include <plist/plist.h>

#include <cstdlib>
#include <memory>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "platform/property_list.hpp"
#include "platform/shared_library.hpp"

// The build names the library to open.
#ifndef VELMORA_LIBPLIST_SONAME
#define VELMORA_LIBPLIST_SONAME ""
#endif

namespace velmora {

namespace {

// libplist is opened at the first property list read (see platform/shared_library.hpp).
#define VELMORA_PLIST_CALLS(X) X(plist_dict_get_item) X(plist_free) X(plist_from_bin) X(plist_from_xml) \
  X(plist_get_node_type) X(plist_get_string_val) X(plist_is_binary)

VELMORA_LIBRARY_CALLS(PlistCalls, VELMORA_LIBPLIST_SONAME, "libplist", VELMORA_PLIST_CALLS);

// Info.plist files are a few kilobytes; anything this large is not one.
constexpr std::size_t MAX_PLIST_BYTES = 16u << 20;

// Freeing the root frees the whole tree, so the nodes looked up inside it are never freed on their
// own.
struct PlistFree {
  void operator()(plist_t node) const { first_use<PlistCalls>().plist_free(node); }
};

}  // namespace

std::optional<std::string> read_plist_string(const std::filesystem::path& file, const std::string& key) {
  auto text = read_file(file);
  if (!text) throw Failure(FailureKind::io, "Cannot read " + file.string() + ": no such file");
  // The upper limit also keeps the casts to uint32_t below exact.
  if (text->size() > MAX_PLIST_BYTES || text->size() < 8)
    throw Failure(FailureKind::plist, file.string() + " is not a property list");
  const PlistCalls& p = first_use<PlistCalls>();
  plist_t raw = nullptr;
  if (p.plist_is_binary(text->data(), static_cast<uint32_t>(text->size())))
    p.plist_from_bin(text->data(), static_cast<uint32_t>(text->size()), &raw);
  else
    p.plist_from_xml(text->data(), static_cast<uint32_t>(text->size()), &raw);
  // When the parser yields no tree, raw is still null; unique_ptr then skips its deleter, and the
  // test below reports the failure.
  std::unique_ptr<void, PlistFree> root(raw);
  if (!root || p.plist_get_node_type(root.get()) != PLIST_DICT)
    throw Failure(FailureKind::plist, file.string() + " is not a property list with a dictionary at the top");
  plist_t item = p.plist_dict_get_item(root.get(), key.c_str());
  if (!item || p.plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  p.plist_get_string_val(item, &value);
  if (!value) return std::nullopt;
  std::string result(value);
  // plist_get_string_val allocates a copy for the caller, so it is freed here, once `result` holds
  // the bytes.
  std::free(value);
  return result;
}

}  // namespace velmora
