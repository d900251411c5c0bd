#include "desktop/line_reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "common/encoding.hpp"

namespace velmora {
namespace {

// A pipe whose write end is fed by a thread, so lines longer than the pipe's capacity can pass.
struct FedPipe {
  int fds[2];
  std::thread writer;
  explicit FedPipe(std::string text) {
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    writer = std::thread([this, text = std::move(text)] {
      std::string_view rest = text;
      while (!rest.empty()) {
        ssize_t n = ::write(fds[1], rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(fds[1]);
    });
  }
  ~FedPipe() {
    writer.join();
    ::close(fds[0]);
  }
};

// Reading as the proxy does, but blocking: the next piece, nullopt at the end of input.
std::optional<LineReader::Piece> next_piece(LineReader& reader, std::size_t longest) {
  for (;;) {
    if (auto piece = reader.take(longest)) return piece;
    if (reader.ended()) return std::nullopt;
    reader.fill();
  }
}

// The next whole line; the unterminated rest at end of input; nullopt after that.
std::optional<std::string> next_line(LineReader& reader) {
  auto piece = next_piece(reader, std::string::npos);
  if (!piece) return std::nullopt;
  return std::move(piece->text);
}

std::vector<std::string> all_lines(LineReader& reader) {
  std::vector<std::string> lines;
  while (auto line = next_line(reader)) lines.push_back(std::move(*line));
  return lines;
}

TEST(LineReader, SplitsAtLineFeedsAndKeepsTheUnterminatedRest) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  const std::string chunk_long(LineReader::READ_CHUNK + 10, 'y');
  const std::vector<Case> cases = {
      {"", {}},
      {"a\n", {"a"}},
      {"a\n\nb\r\n", {"a", "", "b\r"}},
      {"a\nrest", {"a", "rest"}},
      {chunk_long + "\nz", {chunk_long, "z"}},
  };
  for (const auto& c : cases) {
    FedPipe pipe(c.input);
    LineReader reader(pipe.fds[0]);
    EXPECT_EQ(all_lines(reader), c.lines) << c.input.substr(0, 20);
  }
}

// Parts of a long line are cut between characters only, and end with a piece marked as the line's end
// (empty when the input ends right after a part).
TEST(LineReader, PiecesOfALongLineJoinToTheLine) {
  std::string line;
  while (line.size() < LineReader::READ_CHUNK + 1000) line += "a\u00e9\u20ac\U0001F600";
  for (const std::string& input : {line + "\nshort\n", line, line + "\n"}) {
    FedPipe pipe(input);
    LineReader reader(pipe.fds[0]);
    std::vector<std::string> lines{""};
    std::size_t parts = 0;
    while (auto piece = next_piece(reader, 1000)) {
      EXPECT_TRUE(valid_utf8(piece->text));
      lines.back() += piece->text;
      if (piece->line_end) {
        lines.emplace_back();
      } else {
        EXPECT_GE(piece->text.size(), 997u);
        ++parts;
      }
    }
    lines.pop_back();
    EXPECT_GE(parts, 2u);
    std::vector<std::string> expected{line};
    if (input.ends_with("short\n")) expected.push_back("short");
    EXPECT_TRUE(lines == expected) << input.size();
  }
}

// One long line must not stay resident for the rest of the proxy's life.
TEST(LineReader, GivesBackTheBufferOfALongLineBeforeWaitingForMore) {
  const std::string long_line(8 * 1024 * 1024, 'x');
  FedPipe pipe(long_line + "\nshort\n");
  LineReader reader(pipe.fds[0]);
  auto first = next_line(reader);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), long_line.size());
  EXPECT_EQ(next_line(reader), std::optional<std::string>("short"));
  EXPECT_EQ(next_line(reader), std::nullopt);  // waited for input again, then saw its end
  EXPECT_LE(reader.held(), LineReader::KEEP_BYTES);
}

}  // namespace
}  // namespace velmora
