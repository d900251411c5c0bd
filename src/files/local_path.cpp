#include "files/local_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "common/encoding.hpp"
#include "common/errors.hpp"

namespace velmora {

namespace {

// Symbolic links followed while resolving one path; beyond it (a loop) the rest stays unresolved.
constexpr int MAX_LINK_HOPS = 40;

[[noreturn]] void refuse_link() { throw Refusal(NOT_A_LOCAL_LINK); }

// Percent-escapes with two hex digits become bytes; a "%" without them stays as it is. The result
// is read as UTF-8, invalid sequences replaced.
std::string percent_decode(std::string_view text) {
  if (text.find('%') == std::string_view::npos && valid_utf8(text)) return std::string(text);
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  return replace_invalid_utf8(bytes);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Drops a trailing ":" + digits; true when it did.
bool drop_number_suffix(std::string& text) {
  std::size_t k = text.size();
  while (k > 0 && is_digit(text[k - 1])) --k;
  if (k == text.size() || k == 0 || text[k - 1] != ':') return false;
  text.resize(k - 1);
  return true;
}

}  // namespace

std::string local_path(std::string_view link) { return LinkResolver().resolve(link); }

std::string LinkResolver::resolve(std::string_view link) {
  auto first = link.find_first_not_of("<>");
  if (first == std::string_view::npos) refuse_link();
  auto last = link.find_last_not_of("<>");
  std::string text = percent_decode(link.substr(first, last - first + 1));
  if (text.starts_with("file://")) {
    std::string_view rest = std::string_view(text).substr(7);
    auto path_start = rest.find_first_of("/?#");
    rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
    rest = rest.substr(0, rest.find_first_of("?#"));
    text = std::string(rest);
  }
  if (drop_number_suffix(text)) drop_number_suffix(text);
  if (text.empty() || text[0] != '/') refuse_link();
  // A NUL can be part of no file name; the system calls would see a shorter path.
  if (text.find('\0') != std::string::npos) refuse_link();
  // Links of one message name few files, each with many line suffixes.
  auto known = paths_.find(text);
  if (known != paths_.end()) return known->second;
  std::string path = canonical(text);
  paths_.emplace(std::move(text), path);
  return path;
}

std::optional<std::string> LinkResolver::resolve_or_skip(std::string_view link) {
  auto it = links_.find(std::string(link));
  if (it != links_.end()) return it->second;
  std::optional<std::string> result;
  try {
    result = resolve(link);
  } catch (const Refusal&) {
  }
  links_.emplace(std::string(link), result);
  return result;
}

const LinkResolver::Entry& LinkResolver::lookup(const std::string& path) {
  auto it = entries_.find(path);
  if (it != entries_.end()) return it->second;
  Entry e;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::string target(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 256, '\0');
    for (;;) {
      ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) break;
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        e.is_link = !target.empty();
        e.target = std::move(target);
        break;
      }
      target.resize(target.size() * 2);  // the link changed under us: try again, larger
    }
  }
  return entries_.emplace(path, std::move(e)).first->second;
}

void LinkResolver::push_components(std::vector<std::string>& stack, std::string_view path) {
  // Pushed in reverse so that the first component is on top.
  std::size_t end = path.size();
  while (end > 0) {
    auto slash = path.rfind('/', end - 1);
    std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    if (end > start) stack.emplace_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    end = slash;
  }
}

// `path` is absolute. Walks it component by component like realpath, but a component that does
// not exist (or anything below it) is kept as written.
std::string LinkResolver::canonical(std::string_view path) {
  std::vector<std::string> stack;
  push_components(stack, path);
  std::string resolved;  // "" stands for "/"
  int hops = 0;
  while (!stack.empty()) {
    std::string c = std::move(stack.back());
    stack.pop_back();
    if (c == ".") continue;
    if (c == "..") {
      resolved.resize(resolved.rfind('/') == std::string::npos ? 0 : resolved.rfind('/'));
      continue;
    }
    std::string candidate = resolved;
    candidate += '/';
    candidate += c;
    if (hops < MAX_LINK_HOPS) {
      const Entry& e = lookup(candidate);
      if (e.is_link) {
        ++hops;
        if (e.target[0] == '/') resolved.clear();
        push_components(stack, e.target);
        continue;
      }
    }
    resolved = std::move(candidate);
  }
  return resolved.empty() ? "/" : resolved;
}

}  // namespace velmora
