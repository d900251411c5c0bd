#include <plist/plist.h>

#include <cstdlib>
#include <memory>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "platform/property_list.hpp"

namespace velmora {

namespace {

// Info.plist files are a few kilobytes; anything this large is not one.
constexpr std::size_t MAX_PLIST_BYTES = 16u << 20;

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};

}  // namespace

std::optional<std::string> read_plist_string(const std::filesystem::path& file, const std::string& key) {
  auto text = read_file(file);
  if (!text) throw Failure("io", "Cannot read " + file.string() + ": no such file");
  if (text->size() > MAX_PLIST_BYTES || text->size() < 8)
    throw Failure("plist", file.string() + " is not a property list");
  plist_t raw = nullptr;
  if (plist_is_binary(text->data(), static_cast<uint32_t>(text->size())))
    plist_from_bin(text->data(), static_cast<uint32_t>(text->size()), &raw);
  else
    plist_from_xml(text->data(), static_cast<uint32_t>(text->size()), &raw);
  std::unique_ptr<void, PlistFree> root(raw);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT)
    throw Failure("plist", file.string() + " is not a property list with a dictionary at the top");
  plist_t item = plist_dict_get_item(root.get(), key.c_str());
  if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(item, &value);
  if (!value) return std::nullopt;
  std::string result(value);
  std::free(value);
  return result;
}

}  // namespace velmora
