#include "files/office_document.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "files/office_xml.hpp"
#include "files/preview_limits.hpp"
#include "files/zip_archive.hpp"
#include "common/encoding.hpp"
#include "common/errors.hpp"

namespace velmora {

namespace {

constexpr std::string_view SPREADSHEET_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// Bounds on what the renderer holds of one part, beside the parser's own (office_xml.hpp): every
// element and character costs a byte of a part that is at most PREVIEW_LIMIT long.
// Shared strings: their text, at most what the part holds.
constexpr std::size_t HELD_TEXT_LIMIT = PREVIEW_LIMIT;
// A worksheet's text in open cells and in rows not yet written, each cell and row counted with its
// bookkeeping. Real rows close long before (a cell holds at most 32767 characters).
constexpr std::size_t HELD_CELLS_LIMIT = 8 * 1024 * 1024;
// Paragraphs opened but not yet written (those nested in an open one).
constexpr std::size_t PENDING_PARAGRAPH_LIMIT = 100000;

// ---- HTML output, cut at TEXT_CUT characters ----

class Html {
 public:
  bool full() const { return characters_ >= TEXT_CUT; }

  void raw(std::string_view s) {
    if (full()) return;
    out_.append(s);
    characters_ += count_code_points(s);
  }

  void escaped(std::string_view s) {
    if (!full()) raw(markup_escaped(s, Markup::document));
  }

  std::string take() {
    out_.resize(first_code_points(out_, TEXT_CUT).size());
    return std::move(out_);
  }

 private:
  std::string out_;
  std::size_t characters_ = 0;
};

// Streams one archive entry through the handler, never expanding past its recorded size, until the
// entry or the handler ends. Polls `stop` between pieces.
void parse_entry(const ZipArchive& archive, const ZipEntry& entry, PartHandler& handler, const StopToken& stop) {
  ZipArchive::Reader file = archive.open(entry);
  XmlPartParser parser(handler);
  std::vector<char> buffer(64 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    throw_if_stopped(stop);
    std::size_t n = file.read(buffer.data(), buffer.size());
    if (n == 0) break;
    total += n;
    if (total > entry.size) throw Refusal(std::string(DOCUMENT_PART_TOO_LARGE));
    if (!parser.feed(buffer.data(), n, false)) return;
  }
  parser.feed(nullptr, 0, true);
}

// The shared strings of a workbook, kept as one text and the end of each string in it: an empty
// string costs four bytes, so a part of millions of them stays within a few times its own size.
class StringTable {
 public:
  // Room for what a part of `part_size` bytes can hold, reserved so that filling it never copies.
  void reserve(std::size_t part_size) {
    text_.reserve(part_size);
    ends_.reserve(part_size / 4);
  }
  void add() { ends_.push_back(ends_.empty() ? 0 : ends_.back()); }
  void append(std::string_view s) {
    text_.append(s);
    ends_.back() = static_cast<std::uint32_t>(text_.size());
  }
  std::size_t size() const { return ends_.size(); }
  std::string_view operator[](std::size_t i) const {
    std::uint32_t begin = i ? ends_[i - 1] : 0;
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }

 private:
  std::string text_;
  std::vector<std::uint32_t> ends_;
};

// Shared strings: the character data of each child of the root, in order.
class SharedStrings : public PartHandler {
 public:
  explicit SharedStrings(StringTable& strings) : strings_(strings) {}

  void start(const char*, const char**) override {
    if (++depth_ == 2) {
      held_ += sizeof(std::uint32_t);
      strings_.add();
      ++progress;
    }
  }
  void end() override { --depth_; }
  void text(std::string_view s) override {
    if (depth_ < 2) return;
    held_ += s.size();
    if (held_ > HELD_TEXT_LIMIT) {
      failure = std::string(DOCUMENT_PART_TOO_LARGE);
      return;
    }
    strings_.append(s);
    ++progress;
  }

 private:
  StringTable& strings_;
  int depth_ = 0;
  std::size_t held_ = 0;
};

// A text held by the character data stream of a part: [begin, end) bytes.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Word documents and slides: every element named p in a namespace is a paragraph whose text is the
// text held directly by the t elements inside it. Paragraph texts are ranges of one stream of t text,
// so nested paragraphs share it instead of copying it.
class Paragraphs : public PartHandler {
 public:
  explicit Paragraphs(Html& html) : html_(html) {}

  void start(const char* name, const char**) override {
    QName q = split_name(name);
    Open open;
    open.is_t = q.namespaced && q.local == "t";
    if (q.namespaced && q.local == "p") {
      if (pending_.size() >= PENDING_PARAGRAPH_LIMIT) {
        failure = std::string(DOCUMENT_PART_TOO_LARGE);
        return;
      }
      open.slot = pending_.size() + flushed_;
      pending_.push_back({Span{stream_.size(), std::string::npos}, stream_characters_});
      ++open_paragraphs_;
    }
    stack_.push_back(open);
  }

  void end() override {
    Open open = stack_.back();
    stack_.pop_back();
    if (open.slot == NONE) return;
    pending_[open.slot - flushed_].span.end = stream_.size();
    --open_paragraphs_;
    while (!pending_.empty() && pending_.front().span.end != std::string::npos) {
      Span s = pending_.front().span;
      if (s.end > s.begin) {
        html_.raw("<p>");
        html_.escaped(std::string_view(stream_).substr(s.begin, s.end - s.begin));
        html_.raw("</p>");
        ++progress;
      }
      pending_.pop_front();
      ++flushed_;
    }
    if (html_.full()) finished = true;
    if (open_paragraphs_ == 0) {
      stream_.clear();
      stream_characters_ = 0;
    }
  }

  void text(std::string_view s) override {
    if (stack_.empty() || !stack_.back().is_t || open_paragraphs_ == 0) return;
    // Past the cut nothing more can show: the first pending paragraph alone fills the rest.
    if (html_.full() || stream_characters_ - pending_.front().begin_characters > TEXT_CUT) return;
    stream_.append(s);
    stream_characters_ += count_code_points(s);
    ++progress;
  }

 private:
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  struct Open {
    bool is_t = false;
    std::size_t slot = NONE;  // the paragraph's number in document order
  };
  struct Slot {
    Span span;
    std::size_t begin_characters;
  };

  Html& html_;
  std::vector<Open> stack_;
  std::deque<Slot> pending_;  // paragraphs not yet written, in document order
  std::size_t flushed_ = 0;   // paragraphs already written
  std::size_t open_paragraphs_ = 0;
  std::string stream_;
  std::size_t stream_characters_ = 0;
};

// Worksheets: every row of the SpreadsheetML namespace, each child of a row a cell.
class Worksheet : public PartHandler {
 public:
  Worksheet(Html& html, const StringTable& shared) : html_(html), shared_(shared) {}

  void start(const char* name, const char** attributes) override {
    QName q = split_name(name);
    bool main_ns = q.namespaced && q.ns == SPREADSHEET_NS;
    Open open;
    // The first child element of a cell's first v ends the v's own text.
    if (!stack_.empty() && stack_.back().v_of != NONE) {
      Cell& c = cells_[stack_.back().v_of];
      if (c.v_text_open) {
        c.v.end = stream_.size();
        c.v_text_open = false;
      }
    }
    if (!stack_.empty() && stack_.back().row != NONE) {
      Cell c;
      c.row = stack_.back().row;
      c.all.begin = stream_.size();
      for (const char** a = attributes; a && *a; a += 2)
        if (std::strcmp(a[0], "t") == 0 && std::strcmp(a[1], "s") == 0) c.shared = true;
      open.cell = cells_.size();
      cells_.push_back(c);
    }
    if (!stack_.empty() && stack_.back().cell != NONE && main_ns && q.local == "v") {
      Cell& c = cells_[stack_.back().cell];
      if (!c.has_v) {
        c.has_v = true;
        c.v_text_open = true;
        c.v.begin = c.v.end = stream_.size();
        open.v_of = stack_.back().cell;
      }
    }
    if (main_ns && q.local == "row") {
      open.row = rows_.size() + flushed_;
      rows_.emplace_back();
      held_ += sizeof(Row);
    }
    stack_.push_back(open);
    if (held_ > HELD_CELLS_LIMIT) failure = std::string(DOCUMENT_PART_TOO_LARGE);
  }

  void end() override {
    Open open = stack_.back();
    stack_.pop_back();
    if (open.v_of != NONE) {
      Cell& c = cells_[open.v_of];
      if (c.v_text_open) {
        c.v.end = stream_.size();
        c.v_text_open = false;
      }
    }
    if (open.cell != NONE) finish_cell(open.cell);
    if (open.row != NONE) {
      rows_[open.row - flushed_].closed = true;
      while (!rows_.empty() && rows_.front().closed) {
        write_row(rows_.front());
        rows_.pop_front();
        ++flushed_;
        ++progress;
      }
      if (html_.full()) finished = true;
    }
  }

  void text(std::string_view s) override {
    if (cells_.empty()) return;
    if (stream_.size() + s.size() + held_ > HELD_CELLS_LIMIT) {
      failure = std::string(DOCUMENT_PART_TOO_LARGE);
      return;
    }
    stream_.append(s);
    ++progress;
  }

  // The first failed shared-string lookup, reported once the part has parsed.
  std::string lookup_failure;

 private:
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  struct Open {
    std::size_t row = NONE;   // this element is a row: its number in document order
    std::size_t cell = NONE;  // this element is a cell: its place in cells_
    std::size_t v_of = NONE;  // this element is the first v of that cell
  };
  struct Cell {
    std::size_t row = NONE;
    Span all;
    Span v;
    bool has_v = false;
    bool v_text_open = false;
    bool shared = false;
  };
  struct RowCell {
    std::optional<std::size_t> shared_index;
    std::string text;
  };
  struct Row {
    std::vector<RowCell> cells;
    bool closed = false;
  };

  void finish_cell(std::size_t index) {
    Cell c = cells_[index];
    c.all.end = stream_.size();
    Span use = (c.has_v && c.v.end > c.v.begin) ? c.v : c.all;
    std::string_view text = std::string_view(stream_).substr(use.begin, use.end - use.begin);
    RowCell rc;
    if (c.shared) {
      auto found = lookup(text);
      if (found) rc.shared_index = *found;
    } else if (!html_.full()) {
      rc.text.assign(text);
      held_ += text.size();
    }
    held_ += sizeof(RowCell);
    rows_[c.row - flushed_].cells.push_back(std::move(rc));
    if (held_ > HELD_CELLS_LIMIT) failure = std::string(DOCUMENT_PART_TOO_LARGE);
    // Cells close innermost first: the one closing is the last one open.
    cells_.pop_back();
    if (cells_.empty()) stream_.clear();
  }

  std::optional<std::size_t> lookup(std::string_view text) {
    // A decimal number, white space around it allowed.
    std::size_t b = 0, e = text.size();
    auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; };
    while (b < e && space(text[b])) ++b;
    while (e > b && space(text[e - 1])) --e;
    std::string_view digits = text.substr(b, e - b);
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    bool decimal = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    if (!decimal) {
      if (lookup_failure.empty())
        lookup_failure = "invalid literal for a shared-string index: '" + std::string(text.substr(0, 100)) + "'";
      return std::nullopt;
    }
    std::size_t value = 0;
    bool overflow = false;
    for (char ch : digits) {
      if (value > (static_cast<std::size_t>(-1) - 9) / 10) overflow = true;
      value = value * 10 + static_cast<std::size_t>(ch - '0');
    }
    if (overflow || value >= shared_.size()) {
      if (lookup_failure.empty())
        lookup_failure = "shared-string index out of range: " + std::string(digits.substr(0, 100));
      return std::nullopt;
    }
    return value;
  }

  void write_row(Row& row) {
    html_.raw("<tr>");
    for (auto& cell : row.cells) {
      if (html_.full()) break;
      html_.raw("<td>");
      if (cell.shared_index)
        html_.escaped(shared_[*cell.shared_index]);
      else
        html_.escaped(cell.text);
      html_.raw("</td>");
      held_ -= std::min(held_, cell.text.size());
    }
    html_.raw("</tr>");
    held_ -= std::min(held_, sizeof(Row) + row.cells.size() * sizeof(RowCell));
  }

  Html& html_;
  const StringTable& shared_;
  std::vector<Open> stack_;
  std::vector<Cell> cells_;  // open cells, outermost first
  std::deque<Row> rows_;     // rows not yet written, in document order
  std::size_t flushed_ = 0;
  std::string stream_;  // character data inside open cells
  std::size_t held_ = 0;
};

// The number directly before ".xml" in a part name, without leading zeros ("" for none).
std::string_view part_number(std::string_view name) {
  name.remove_suffix(4);
  std::size_t i = name.size();
  while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') --i;
  std::string_view digits = name.substr(i);
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  if (digits == "0") digits = {};
  return digits;
}

bool numeric_less(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// `prefix` followed by one or more ASCII digits and ".xml", the whole name.
bool numbered_part(std::string_view name, std::string_view prefix) {
  if (name.size() <= prefix.size() + 4 || name.substr(0, prefix.size()) != prefix) return false;
  if (name.substr(name.size() - 4) != ".xml") return false;
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string office_html_of(std::string_view document, StopToken stop) {
  ZipArchive archive(document);
  std::uint64_t count = archive.entry_count();
  std::vector<ZipEntry> parts;
  std::optional<ZipEntry> shared_part;
  std::uint64_t expanded = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    ZipEntry e = archive.entry(i);
    if (e.name == "word/document.xml" || numbered_part(e.name, "ppt/slides/slide") ||
        numbered_part(e.name, "xl/worksheets/sheet")) {
      expanded += e.size;
      parts.push_back(std::move(e));
    } else if (e.name == "xl/sharedStrings.xml" && !shared_part) {
      expanded += e.size;
      shared_part = std::move(e);
    }
  }
  if (expanded > PREVIEW_LIMIT) throw Refusal(std::string(DOCUMENT_TOO_LARGE));
  std::stable_sort(parts.begin(), parts.end(), [](const ZipEntry& a, const ZipEntry& b) {
    return numeric_less(part_number(a.name), part_number(b.name));
  });

  StringTable shared;
  if (shared_part) {
    if (shared_part->size > PREVIEW_LIMIT) throw Refusal(std::string(DOCUMENT_PART_TOO_LARGE));
    shared.reserve(shared_part->size);
    SharedStrings handler(shared);
    parse_entry(archive, *shared_part, handler, stop);
  }

  Html html;
  for (const ZipEntry& part : parts) {
    if (html.full()) break;  // nothing more can show
    if (part.size > PREVIEW_LIMIT) throw Refusal(std::string(DOCUMENT_PART_TOO_LARGE));
    if (part.name.starts_with("xl/")) {
      html.raw("<h3>");
      html.escaped(std::string_view(part.name).substr(part.name.rfind('/') + 1));
      html.raw("</h3><table>");
      Worksheet sheet(html, shared);
      parse_entry(archive, part, sheet, stop);
      if (!sheet.lookup_failure.empty()) throw Refusal(sheet.lookup_failure);
      html.raw("</table>");
    } else {
      Paragraphs paragraphs(html);
      parse_entry(archive, part, paragraphs, stop);
    }
  }
  return html.take();
}

}  // namespace velmora
