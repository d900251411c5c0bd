#pragma once
// Which file on the computer a link written in a conversation names ("</Users/me/a b.md:12>",
// "file:///x/a%20b.txt#L3"): the resolution that previews, downloads and link collection share.
// Blocking: stats files and reads symbolic links.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmora {

// Refusal text for a link that is not a local absolute path.
inline constexpr const char* NOT_A_LOCAL_LINK = "仅支持会话中的电脑文件链接";

// Resolves a file link to a canonical absolute path: percent-escapes decoded (invalid UTF-8 becomes
// U+FFFD), a file URL reduced to its path, a ":line" or ":line:column" suffix dropped, "." and ".."
// removed and symbolic links resolved as far as the path exists. The file need not exist.
// Throws Refusal(NOT_A_LOCAL_LINK) for anything that is not a local absolute path (relative links,
// web links, paths holding a NUL character, which can name no file).
std::string local_path(std::string_view link);

// Link resolution with a per-use memory of what lstat and readlink said, so that resolving the many
// links of one message touches each directory entry once.
class LinkResolver {
 public:
  // local_path, remembered.
  std::string resolve(std::string_view link);
  // Link collection: the same link often appears many times in one message. None: refused.
  std::optional<std::string> resolve_or_skip(std::string_view link);

 private:
  struct Entry {
    bool is_link = false;
    std::string target;
  };

  const Entry& lookup(const std::string& path);
  static void push_components(std::vector<std::string>& stack, std::string_view path);
  std::string canonical(std::string_view path);

  std::unordered_map<std::string, Entry> entries_;
  std::unordered_map<std::string, std::string> paths_;
  std::unordered_map<std::string, std::optional<std::string>> links_;
};

}  // namespace velmora
