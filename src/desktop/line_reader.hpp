#pragma once
// Standard input of the proxy, read one line at a time on a worker thread. stop() wakes a blocked
// next() from any thread, which then throws LineReader::Stopped.
#include <cstddef>
#include <optional>
#include <string>

namespace velmora {

class LineReader {
 public:
  static constexpr std::size_t READ_CHUNK = 256 * 1024;
  // A buffer grown by a long line is given back before the reader waits for more input.
  static constexpr std::size_t KEEP_BYTES = 1024 * 1024;
  struct Stopped {};

  explicit LineReader(int fd);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  void stop();

  // The next line without its line feed; the unterminated rest at end of input; nullopt after that.
  std::optional<std::string> next();

  // Bytes the reader holds allocated.
  std::size_t held() const { return buffer_.capacity(); }

 private:
  void fill();
  void wait_readable();

  int fd_;
  int wake_[2];
  std::string buffer_;
  std::size_t start_ = 0;    // first byte of the next line
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  bool ended_ = false;
};

}  // namespace velmora
