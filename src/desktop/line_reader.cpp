#include "desktop/line_reader.hpp"

#include <unistd.h>

#include <cerrno>

#include "common/errors.hpp"

namespace velmora {

namespace {

// Where text[from, end) may be cut so that no UTF-8 sequence is split: before a lead byte at the end
// whose sequence is not complete yet. Anything else (even invalid bytes) is left for the check.
std::size_t character_boundary(const std::string& text, std::size_t from, std::size_t end) {
  for (std::size_t i = end; i > from && end - i < 4;) {
    auto byte = static_cast<unsigned char>(text[--i]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation: look further back for its lead
    std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return end - i < length ? i : end;
  }
  return end;
}

}  // namespace

std::optional<LineReader::Piece> LineReader::take(std::size_t longest) {
  auto newline = buffer_.find('\n', scanned_);
  if (newline != std::string::npos) {
    Piece line{buffer_.substr(start_, newline - start_), true};
    start_ = scanned_ = newline + 1;
    mid_line_ = false;
    return line;
  }
  scanned_ = buffer_.size();
  if (ended_) {
    if (start_ == buffer_.size() && !mid_line_) return std::nullopt;
    Piece rest{buffer_.substr(start_), true};
    start_ = scanned_ = buffer_.size();
    mid_line_ = false;
    return rest;
  }
  if (buffer_.size() - start_ >= longest) {
    std::size_t cut = character_boundary(buffer_, start_, buffer_.size());
    if (cut > start_) {
      Piece part{buffer_.substr(start_, cut - start_), false};
      start_ = cut;
      mid_line_ = true;
      return part;
    }
  }
  return std::nullopt;
}

void LineReader::fill() {
  if (start_ > 0) {  // only now, so a buffer of many short lines is not shifted once per line
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  // Otherwise one long line would stay resident for as long as the proxy runs.
  if (buffer_.capacity() > KEEP_BYTES && buffer_.size() + READ_CHUNK <= KEEP_BYTES) buffer_.shrink_to_fit();
  // Read into scratch space and append what came: growing the line buffer by a whole chunk first
  // would clear 256 KiB on every read, however short the line.
  if (!scratch_) scratch_ = std::make_unique_for_overwrite<char[]>(READ_CHUNK);
  ssize_t n;
  do {
    n = ::read(fd_, scratch_.get(), READ_CHUNK);
  } while (n < 0 && errno == EINTR);
  int err = errno;
  if (n > 0) buffer_.append(scratch_.get(), static_cast<std::size_t>(n));
  if (n == 0) ended_ = true;
  if (n < 0 && err != EAGAIN && err != EWOULDBLOCK) throw_errno("Cannot read standard input", err);
}

}  // namespace velmora
