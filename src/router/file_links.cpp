#include "router/file_links.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fast_float/fast_float.h>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "platform/descriptors.hpp"

namespace velmora {

namespace bj = boost::json;

namespace {

constexpr const char* IMAGE_TOO_LARGE = "附件超过 20 MB 图片传输限制";
constexpr const char* IMAGE_UNSUPPORTED = "暂不支持此图片格式";
constexpr const char* IMAGE_UNREADABLE = "电脑上的原图已不可读取";
// Nesting that json::parse refuses beyond; the scan refuses what it refuses.
constexpr int MAX_JSON_DEPTH = 128;
// Python-style white space (str.isspace) at s[i]; `len` receives the character's byte length.
bool space_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b == ' ' || (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x1F);
  }
  int n = utf8_sequence(s, i);
  if (n <= 0) {
    len = static_cast<std::size_t>(-n);
    return false;
  }
  len = static_cast<std::size_t>(n);
  unsigned cp = n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Every Markdown link target: "](" then "<" + non-">" characters + ">" or a run of characters
// that are neither white space nor ")", then ")".
template <typename F>
void markdown_targets(std::string_view s, F&& on_target) {
  std::size_t i = 0;
  while ((i = s.find("](", i)) != std::string_view::npos) {
    std::size_t t = i + 2;
    if (t < s.size() && s[t] == '<') {
      auto close = s.find('>', t + 1);
      if (close != std::string_view::npos && close > t + 1 && close + 1 < s.size() && s[close + 1] == ')') {
        on_target(s.substr(t + 1, close - t - 1));
        i = close + 2;
        continue;
      }
    }
    std::size_t e = t, len = 1;
    while (e < s.size() && s[e] != ')' && !space_at(s, e, len)) e += len;
    if (e > t && e < s.size() && s[e] == ')') {
      on_target(s.substr(t, e - t));
      i = e + 1;
      continue;
    }
    i += 1;
  }
}

// The member naming the file of an item type that refers to one, or nullptr.
const char* file_member(std::string_view type) {
  if (type == "imageGeneration") return "savedPath";
  if (type == "skill" || type == "mention" || type == "imageView" || type == "localAudio" || type == "localImage")
    return "path";
  return nullptr;
}

void collect(const bj::value& value, std::vector<std::string>& links) {
  auto add = [&](std::string_view link) { links.emplace_back(link); };
  switch (value.kind()) {
    case bj::kind::string:
      markdown_targets(value.get_string(), add);
      break;
    case bj::kind::array:
      for (const auto& e : value.get_array()) collect(e, links);
      break;
    case bj::kind::object: {
      const auto& obj = value.get_object();
      if (auto type = obj.if_contains("type"); type && type->is_string()) {
        if (const char* member = file_member(type->get_string())) {
          if (auto named = obj.if_contains(member); named && named->is_string()) add(named->get_string());
        }
      }
      for (const auto& kv : obj) collect(kv.value(), links);
      break;
    }
    default:
      break;
  }
}

// basic_parser handler for scan_message: follows the document's nesting on a stack of frames and
// records, in document order, what the walk over the parsed value would find (link texts and local
// images). Found things belong to the member whose value held them, so that when an object repeats a
// key (the parsed object keeps only the last member of a name) what the earlier members held can be
// dropped again. Keys and link texts go into two growing buffers, so a scan allocates per message,
// not per member.
class ScanHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  bool on_document_begin(bj::error_code&) {
    depth_ = 0;
    return true;
  }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code&) {
    value_not_text();
    Frame& f = push(true);
    f.members_begin = members_.size();
    f.keys_begin = keys_.size();
    f.type_text = f.path_text = f.saved_path_text = false;
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    Frame& f = frames_[depth_ - 1];
    drop_repeated_members(f);
    if (f.type_text) {
      if (f.type == "localImage") found_.push_back({0, 0, true});
      if (const char* member = file_member(f.type)) {
        bool saved = std::string_view(member) == "savedPath";
        if (saved ? f.saved_path_text : f.path_text) add_link(saved ? f.saved_path : f.path);
      }
    }
    members_.resize(f.members_begin);
    keys_.resize(f.keys_begin);
    --depth_;
    return true;
  }
  bool on_array_begin(bj::error_code&) {
    value_not_text();
    push(false);
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    std::string_view key(s.data(), s.size());
    if (!part_.empty()) key = part_.append(key);
    Frame& f = frames_[depth_ - 1];
    members_.push_back({keys_.size(), key.size(), found_.size()});
    keys_.append(key);
    f.role = key == "type"        ? Role::type
             : key == "path"      ? Role::path
             : key == "savedPath" ? Role::saved_path
             : Role::other;
    if (depth_ == 1) {
      if (key == "method") reply_ = false;
      if (key == "id") f.role = Role::id;
    }
    part_.clear();
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    std::string_view text(s.data(), s.size());
    if (!part_.empty()) text = part_.append(text);
    markdown_targets(text, [this](std::string_view link) { add_link(link); });
    if (depth_ > 0 && frames_[depth_ - 1].object) {
      Frame& f = frames_[depth_ - 1];
      switch (f.role) {
        case Role::type: f.type.assign(text), f.type_text = true; break;
        case Role::path: f.path.assign(text), f.path_text = true; break;
        case Role::saved_path: f.saved_path.assign(text), f.saved_path_text = true; break;
        case Role::id: id_ = bj::string(text); break;
        case Role::other: break;
      }
    }
    part_.clear();
    return true;
  }

  // Numbers are refused where json::parse refuses them: a double beyond the double range.
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    number_.clear();
    value_not_text();
    if (is_id()) id_ = i;
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    number_.clear();
    value_not_text();
    if (is_id()) id_ = u;
    return true;
  }
  bool on_double(double d, bj::string_view s, bj::error_code& ec) {
    if (!std::isfinite(d)) {
      number_.append(s.data(), s.size());
      double exact = d;
      auto r = fast_float::from_chars(number_.data(), number_.data() + number_.size(), exact);
      if (r.ec != std::errc() || !std::isfinite(exact)) {
        ec = bj::error::exponent_overflow;
        return false;
      }
    }
    number_.clear();
    value_not_text();
    return true;
  }
  bool on_bool(bool, bj::error_code&) {
    value_not_text();
    return true;
  }
  bool on_null(bj::error_code&) {
    value_not_text();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  MessageScan result(bool root_object) {
    MessageScan out;
    std::unordered_set<std::string_view> seen;
    for (const Found& f : found_) {
      if (f.image) {
        out.has_local_image = true;
        continue;
      }
      std::string_view link(links_.data() + f.offset, f.size);
      if (seen.insert(link).second) out.links.emplace_back(link);
    }
    out.is_reply = root_object && reply_;
    if (out.is_reply) out.id = std::move(id_);
    return out;
  }

 private:
  // What the key before the next value names, for the members that say what an object is.
  enum class Role : std::uint8_t { other, type, path, saved_path, id };

  struct Frame {
    bool object = false;
    Role role = Role::other;
    std::size_t members_begin = 0, keys_begin = 0;
    // The last "type", "path" and "savedPath" members so far, when their values are texts.
    bool type_text = false, path_text = false, saved_path_text = false;
    std::string type, path, saved_path;
  };
  struct Member {
    std::size_t key_offset, key_size;
    std::size_t found_begin;  // what this member's value holds starts here in found_
  };
  struct Found {
    std::size_t offset, size;  // the link text in links_
    bool image;                // a local image instead of a link
  };

  Frame& push(bool object) {
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[depth_++];
    f.object = object;
    f.role = Role::other;
    return f;
  }

  bool is_id() const { return depth_ == 1 && frames_[0].object && frames_[0].role == Role::id; }

  // A value that is not a text ends what the member it belongs to said as a text.
  void value_not_text() {
    if (depth_ == 0 || !frames_[depth_ - 1].object) return;
    Frame& f = frames_[depth_ - 1];
    switch (f.role) {
      case Role::type: f.type_text = false; break;
      case Role::path: f.path_text = false; break;
      case Role::saved_path: f.saved_path_text = false; break;
      case Role::id: id_ = nullptr; break;
      case Role::other: break;
    }
  }

  void add_link(std::string_view link) {
    found_.push_back({links_.size(), link.size(), false});
    links_.append(link);
  }

  std::string_view key_of(const Member& m) const { return std::string_view(keys_).substr(m.key_offset, m.key_size); }

  // Drops what the members of `f` held whose key a later member repeats. Only needed when they held
  // something.
  void drop_repeated_members(const Frame& f) {
    std::size_t end = members_.size();
    if (f.members_begin == end || found_.size() == members_[f.members_begin].found_begin) return;
    std::unordered_map<std::string_view, std::size_t> last;
    for (std::size_t i = f.members_begin; i < end; ++i) last[key_of(members_[i])] = i;
    if (last.size() == end - f.members_begin) return;
    std::vector<Found> kept(found_.begin(), found_.begin() + static_cast<std::ptrdiff_t>(members_[f.members_begin].found_begin));
    for (std::size_t i = f.members_begin; i < end; ++i) {
      std::size_t from = members_[i].found_begin;
      std::size_t to = i + 1 < end ? members_[i + 1].found_begin : found_.size();
      if (last[key_of(members_[i])] == i) kept.insert(kept.end(), found_.begin() + from, found_.begin() + to);
    }
    found_ = std::move(kept);
    // Later members' starts are not needed again: the frame ends here.
  }

  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  std::vector<Member> members_;  // of the open objects, innermost last
  std::string keys_;             // their keys
  std::vector<Found> found_;
  std::string links_;
  std::string part_;    // a key or text that arrives in parts
  std::string number_;  // a number that arrives in parts
  bool reply_ = true;   // no "method" at the top level
  bj::value id_;
};

bool is_local_image(const bj::object& obj) {
  auto type = obj.if_contains("type");
  return type && type->is_string() && type->get_string() == "localImage";
}

enum class ReadOutcome { ok, too_large, unreadable };

// Reads the regular file at `path` whole, never more than INLINE_IMAGE_LIMIT + 1 bytes, so a file
// that grows while it is read is caught and nothing unbounded (a device, a pipe) is read at all.
ReadOutcome read_image(const std::string& path, std::string& bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return ReadOutcome::unreadable;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ReadOutcome::unreadable;
  if (static_cast<std::uint64_t>(st.st_size) > INLINE_IMAGE_LIMIT) return ReadOutcome::too_large;
  bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t total = 0;
  for (;;) {
    if (total == bytes.size()) {
      if (total > INLINE_IMAGE_LIMIT) return ReadOutcome::too_large;
      bytes.resize(std::min<std::size_t>(bytes.size() * 2, INLINE_IMAGE_LIMIT + 1));
    }
    ssize_t n = ::read(fd.get(), bytes.data() + total, bytes.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadOutcome::unreadable;
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  bytes.resize(total);
  return ReadOutcome::ok;
}

const char* image_format(std::string_view b) {
  if (b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  return nullptr;
}

bj::value image_error(const char* message) {
  bj::object out;
  out.emplace("type", "imageError");
  out.emplace("message", message);
  return out;
}

bj::value inline_image(const bj::object& item) {
  auto named = item.if_contains("path");
  if (!named || !named->is_string()) return image_error(IMAGE_UNREADABLE);
  std::string path(named->get_string());
  if (path.empty() || path.find('\0') != std::string::npos) return image_error(IMAGE_UNREADABLE);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return image_error(IMAGE_UNREADABLE);
  if (static_cast<std::uint64_t>(st.st_size) > INLINE_IMAGE_LIMIT) return image_error(IMAGE_TOO_LARGE);
  std::string bytes;
  switch (read_image(path, bytes)) {
    case ReadOutcome::too_large: return image_error(IMAGE_TOO_LARGE);
    case ReadOutcome::unreadable: return image_error(IMAGE_UNREADABLE);
    case ReadOutcome::ok: break;
  }
  const char* format = image_format(bytes);
  if (!format) return image_error(IMAGE_UNSUPPORTED);
  std::string url = "data:";
  url += format;
  url += ";base64,";
  url += base64_encode(bytes);
  bj::object out;
  out.emplace("type", "image");
  out.emplace("url", std::move(url));
  auto detail = item.if_contains("detail");
  out.emplace("detail", detail ? *detail : bj::value(nullptr));
  return out;
}

constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;
constexpr std::uint64_t ONES = 0x0101010101010101ULL;

// Characters that start in the eight bytes of `word` of well-formed UTF-8: the bytes that are not
// continuation bytes (10xxxxxx).
// The continuation bytes' marks are summed by one multiplication (std::popcount becomes a library
// call without the POPCNT instruction, which the baseline x86-64 target lacks).
int starts_in(std::uint64_t word) {
  std::uint64_t marks = (word & ~(word << 1) & HIGH_BITS) >> 7;
  return 8 - static_cast<int>((marks * ONES) >> 56);
}

// Byte offsets at which the pieces of `text` start, one every CHUNK_CHARACTERS characters; false
// when `text` is not well-formed UTF-8. Counted eight bytes at a time, character by character only
// near a piece's start.
bool piece_starts(std::string_view text, std::vector<std::size_t>& starts) {
  if (!valid_utf8(text)) return false;
  starts.push_back(0);
  std::size_t chars = 0, next = CHUNK_CHARACTERS;
  for (std::size_t i = 0; i < text.size();) {
    if (i + 8 <= text.size() && chars + 8 < next) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      chars += static_cast<std::size_t>(starts_in(word));
      i += 8;
      continue;
    }
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == next) {
        starts.push_back(i);
        next += CHUNK_CHARACTERS;
      }
      ++chars;
    }
    ++i;
  }
  return true;
}

}  // namespace

void collect_links(const bj::value& value, std::set<std::string>& paths) {
  std::vector<std::string> links;
  collect(value, links);
  resolve_links(links, paths);
}

void resolve_links(const std::vector<std::string>& links, std::set<std::string>& paths) {
  LinkResolver resolver;
  for (const auto& link : links)
    if (auto p = resolver.resolve_or_skip(link)) paths.insert(std::move(*p));
}

MessageScan scan_message(std::string_view text) {
  bj::parse_options opt;
  opt.max_depth = MAX_JSON_DEPTH;
  // The parser checks UTF-8 one character at a time; a text checked whole beforehand needs no second
  // check. A text that fails it is parsed with the parser's own, for the refusal json::parse gives.
  opt.allow_invalid_utf8 = valid_utf8(text);
  bj::basic_parser<ScanHandler> p(opt);
  bj::error_code ec;
  auto n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = bj::error::extra_data;
  if (ec) throw Failure(FailureKind::parse, "Invalid JSON: " + ec.message());
  auto first = text.find_first_not_of(" \t\n\r");
  return p.handler().result(first != std::string_view::npos && text[first] == '{');
}

bool contains_local_image(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::array:
      for (const auto& e : value.get_array())
        if (contains_local_image(e)) return true;
      return false;
    case bj::kind::object: {
      const auto& obj = value.get_object();
      if (is_local_image(obj)) return true;
      for (const auto& kv : obj)
        if (contains_local_image(kv.value())) return true;
      return false;
    }
    default:
      return false;
  }
}

void inline_local_images(bj::value& value) {
  switch (value.kind()) {
    case bj::kind::array:
      for (auto& e : value.get_array()) inline_local_images(e);
      break;
    case bj::kind::object: {
      auto& obj = value.get_object();
      if (is_local_image(obj)) {
        value = inline_image(obj);
        break;
      }
      for (auto& kv : obj) inline_local_images(kv.value());
      break;
    }
    default:
      break;
  }
}

std::vector<std::string> mobile_messages(std::string text) {
  std::vector<std::string> out;
  if (text.size() <= CHUNK_THRESHOLD) {
    out.push_back(std::move(text));
    return out;
  }
  // Characters are only defined for well-formed UTF-8; a text that is not becomes so first.
  std::vector<std::size_t> starts;
  if (!piece_starts(text, starts)) {
    text = replace_invalid_utf8(text);
    starts.clear();
    piece_starts(text, starts);
  }
  const std::size_t count = starts.size();
  starts.push_back(text.size());

  std::string key = new_uuid4();
  std::erase(key, '-');
  std::string head = R"({"method":"mobile/messageChunk","params":{"id":")" + key + R"(","index":)";
  const std::string count_text = std::to_string(count);
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string_view piece = std::string_view(text).substr(starts[i], starts[i + 1] - starts[i]);
    std::string message;
    message.reserve(head.size() + piece.size() + piece.size() / 8 + 64);
    message += head;
    message += std::to_string(i);
    message += R"(,"count":)";
    message += count_text;
    message += R"(,"data":")";
    json::append_escaped(message, piece);
    message += "\"}}";
    out.push_back(std::move(message));
  }
  return out;
}

}  // namespace velmora
