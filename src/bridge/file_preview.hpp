#pragma once
// Preview of a file that the conversation has linked (`mobile/files/read`): the file's bytes and, by
// kind, the HTML of an Office document, the listing of an archive, or decoded text. Reads only.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include "common/stop.hpp"
#include <string_view>

#include "bridge/bridge.hpp"

namespace velmora {

// Bounds the file's size and the expanded size of the Office parts that are parsed.
inline constexpr std::uint64_t PREVIEW_LIMIT = 20971520;
// Characters (code points) of Office HTML and of decoded text.
inline constexpr std::size_t TEXT_CUT = 1000000;
// Entries of an archive listing.
inline constexpr std::size_t ARCHIVE_LISTING_LIMIT = 2000;
// Elements open at once in an Office part (real documents stay far below).
inline constexpr std::size_t DEPTH_LIMIT = 256;
// Elements in a row that record no text: such a flood ends the part (what it showed stays).
inline constexpr std::size_t QUIET_ELEMENT_LIMIT = 200000;

inline constexpr std::string_view PREVIEW_NOT_LINKED = "此文件没有出现在当前会话链接中，请重新打开所属会话";
inline constexpr std::string_view PREVIEW_FILE_GONE = "电脑上的文件已不存在或不可读取";
inline constexpr std::string_view PREVIEW_FILE_TOO_LARGE = "文件超过 20 MB 预览限制";
inline constexpr std::string_view DOCUMENT_TOO_LARGE = "文档展开后超过 20 MB 预览限制";
inline constexpr std::string_view DOCUMENT_PART_TOO_LARGE = "文档展开后过大";
inline constexpr std::string_view OFFICE_NOTE = "内容预览；复杂排版、图表和公式请使用原文件查看";
inline constexpr std::string_view LARGE_TEXT_NOTE = "大文件预览显示前 100 万字符，原文件可使用其他应用完整查看";
// Office parts never carry a document type declaration; refusing it leaves no entity to expand.
inline constexpr std::string_view DOCTYPE_REFUSED = "Document type declarations are not allowed in Office parts";
inline constexpr std::string_view NESTING_TOO_DEEP = "Elements nested too deeply";
inline constexpr std::string_view TOKEN_TOO_LARGE = "XML token too large";
inline constexpr std::string_view PREVIEW_STOPPED = "Preview stopped";

enum class PreviewKind { office, archive, text, other };
// The kind decided by the name's suffix (without regard to case); first match wins.
PreviewKind preview_kind(std::string_view name);

// The preview result for the phone's `path` parameter: `name`, `mime`, `size`, `data` and by kind
// `html`/`note` or `text` (and `note` for text over TEXT_CUT bytes); or {"error": text} for a link that
// is no local path or not among `allowed`, a file that is gone, too large or unreadable, or content
// that cannot be rendered. Never throws for those. Blocking: reads the file. Once `stop` is requested
// (the session ended) the reading and parsing give up at their next step (the result is then an error
// object).
boost::json::object read_preview(const boost::json::value& link, const FileSet& allowed,
                                 StopToken stop = {});

// The HTML rendering of the Office document at `path`. Throws Refusal or Failure with the reader's,
// parser's or conversion's description; Refusal also for a part that declares a document type, nests
// too deeply or holds a token too long (Office parts never do). A part ends early, keeping what it
// showed, once the HTML is full or after a long run of elements without text.
std::string office_html(const std::filesystem::path& path);
// The same for a document held in memory; gives up with Failure "cancelled" once `stop` is requested.
std::string office_html_of(std::string_view document, StopToken stop = {});

// The listing of a ZIP archive held in memory: its first ARCHIVE_LISTING_LIMIT entries in central
// directory order, each "<size right-aligned in 10>  <name>", joined by line feeds. Throws Refusal for
// an archive the reader cannot open.
std::string archive_listing(std::string_view archive);

// The bytes decoded as UTF-8 (one leading byte-order mark dropped, every invalid sequence replaced by
// U+FFFD), cut to its first `max_characters` characters.
std::string decode_text(std::string_view bytes, std::size_t max_characters = TEXT_CUT);

// Registers `mobile/files/read` with its reply form.
void add_preview_method(LocalMethodTable& table);

}  // namespace velmora
