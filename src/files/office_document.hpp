#pragma once
// Office documents (Word, PowerPoint, Excel) rendered as plain HTML for a preview: paragraphs of
// documents and slides, tables of worksheets.
#include <string>
#include <string_view>

#include "files/preview_limits.hpp"
#include "common/stop.hpp"

namespace velmora {

inline constexpr std::string_view DOCUMENT_TOO_LARGE = "文档展开后超过 20 MB 预览限制";

// The HTML rendering of the Office document held in memory, at most TEXT_CUT characters. Throws
// Refusal or Failure with the reader's, parser's or conversion's description; Refusal also for parts
// that expand past PREVIEW_LIMIT (DOCUMENT_TOO_LARGE, DOCUMENT_PART_TOO_LARGE) and for a part that
// declares a document type, nests too deeply or holds a token too long (Office parts never do). A part
// ends early, keeping what it showed, once the HTML is full or after a long run of elements without
// text. Gives up with Failure "cancelled" once `stop` is requested.
std::string office_html_of(std::string_view document, StopToken stop = {});

}  // namespace velmora
