#pragma once
// Preview of a file that the conversation has linked (`mobile/files/read`): the file's bytes and, by
// kind, the HTML of an Office document (office_document.hpp), the listing of an archive
// (zip_archive.hpp), or decoded text (text_decoding.hpp). Reads only.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "files/file_set.hpp"
#include "files/preview_limits.hpp"
#include "common/stop.hpp"

namespace velmora {

inline constexpr std::string_view PREVIEW_NOT_LINKED = "此文件没有出现在当前会话链接中，请重新打开所属会话";
inline constexpr std::string_view PREVIEW_FILE_GONE = "电脑上的文件已不存在或不可读取";
inline constexpr std::string_view PREVIEW_FILE_TOO_LARGE = "文件超过 20 MB 预览限制";
inline constexpr std::string_view OFFICE_NOTE = "内容预览；复杂排版、图表和公式请使用原文件查看";
inline constexpr std::string_view LARGE_TEXT_NOTE = "大文件预览显示前 100 万字符，原文件可使用其他应用完整查看";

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

// The two steps of read_preview, for a caller that asks the session in between whether it links the
// file. The link's resolved path, or the error object to answer with. Blocking: stats files.
std::variant<std::string, boost::json::object> preview_path(const boost::json::value& link);
// The preview of a resolved path that the session links. Blocking: reads the file.
boost::json::object preview_of(const std::string& path, const StopToken& stop);
// {"error": text}: how a preview reports what it could not show.
boost::json::object preview_error(std::string_view text);

}  // namespace velmora
