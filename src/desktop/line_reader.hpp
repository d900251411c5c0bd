#pragma once
// Standard input of the proxy, split into lines. The proxy reads it on its event loop: it calls fill()
// only once the input is readable, so that read does not block and the input's blocking mode stays as
// the app set it (the descriptor may be shared).
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

class LineReader {
 public:
  static constexpr std::size_t READ_CHUNK = 256 * 1024;
  // A buffer grown by a long line is given back before the reader reads more.
  static constexpr std::size_t KEEP_BYTES = 1024 * 1024;

  explicit LineReader(int fd) : fd_(fd) {}

  // A line, or a part of one: once `longest` bytes of a line are buffered without its line feed, they
  // are handed out (cut before a UTF-8 sequence the buffer holds only the start of, so that each part
  // can be checked alone) and the line continues in the next pieces. The last piece of every line has
  // line_end set: its line feed, or the end of input (then the piece may be empty).
  struct Piece {
    std::string text;
    bool line_end = true;
  };
  // The next piece from what has been read; nullopt when more input is needed, or after the end.
  std::optional<Piece> take(std::size_t longest);
  // Whether the input has ended (take() may still hold pieces).
  bool ended() const { return ended_; }
  // One read of up to READ_CHUNK bytes; blocks when nothing is ready.
  void fill();

  // Bytes the line buffer holds allocated.
  std::size_t held() const { return buffer_.capacity(); }

 private:
  int fd_;
  std::string buffer_;
  std::unique_ptr<char[]> scratch_;
  std::size_t start_ = 0;    // first byte of the next line
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  bool ended_ = false;
  bool mid_line_ = false;  // a part of the current line has been handed out
};

}  // namespace velmora
