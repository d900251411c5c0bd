/*
 * Cuts messages into frames and puts them together again, then tries frames that must be refused.
 * A frame is an 8-byte header, total length and offset, both big-endian, followed by 1 to 60000
 * bytes of payload. Frames have to reach read in order: it returns nothing until the total is
 * complete, then hands over the message and starts empty. A refused frame leaves the bytes
 * collected so far in place. Time comes from a clock passed in, so expiry is tested without
 * waiting.
 */
#include "relay/secure_messages.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/expect_errors.hpp"

namespace velmora {
namespace {

using test_support::expect_refusal;

// Builds headers by hand, so tests can send values that Messages::frames would not produce. Each
// shift picks one byte, highest first: 60001 becomes 00 00 EA 61.
std::string frame(std::uint32_t total, std::uint32_t offset, std::string_view payload) {
  std::string f(8, '\0');
  for (int i = 0; i < 4; ++i) {
    f[i] = static_cast<char>(total >> (24 - 8 * i));
    f[4 + i] = static_cast<char>(offset >> (24 - 8 * i));
  }
  return f.append(payload);
}

std::vector<std::string> all_frames(std::string_view message) {
  std::vector<std::string> out;
  auto frames = Messages::frames(message);
  std::string f;
  while (frames.next(f)) out.push_back(f);
  return out;
}

// The returned function holds a pointer to this object, so the clock must outlive the Messages
// using it; changing now takes effect at the next call.
struct FakeClock {
  double now = 1000;
  Messages::Clock fn() {
    return [this] { return now; };
  }
};

TEST(MessageFrames, CutsSixtyThousandBytePieces) {
  std::string m(60001, 'a');
  m.back() = 'b';
  EXPECT_EQ(all_frames(std::string(60000, 'a')).size(), 1u);
  auto f = all_frames(m);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0], frame(60001, 0, std::string(60000, 'a')));
  EXPECT_EQ(f[1], frame(60001, 60000, "b"));
  std::string largest(Messages::LIMIT, 'x');
  // 33554432 / 60000 is about 559.2, so 559 full frames and one of 14432 bytes.
  EXPECT_EQ(Messages::frames(largest).count(), 560u);
  std::string over(Messages::LIMIT + 1, 'x');
  expect_refusal([&] { Messages::frames(over); }, "Message exceeds 32 MiB");
  expect_refusal([&] { Messages::frames(""); }, "Message exceeds 32 MiB");
}

TEST(MessageFrames, RoundTripThroughReassembly) {
  std::string m;
  // The byte pattern repeats every 256 bytes and 60000 is not a multiple of that, so exchanged
  // pieces would show.
  for (int i = 0; i < 200000; ++i) m.push_back(static_cast<char>(i * 7));
  Messages rx;
  std::optional<std::string> got;
  auto f = all_frames(m);
  for (std::size_t i = 0; i < f.size(); ++i) {
    got = rx.read(f[i]);
    EXPECT_EQ(got.has_value(), i + 1 == f.size());
  }
  EXPECT_EQ(got, m);
  EXPECT_EQ(rx.collected(), 0u);
  EXPECT_EQ(rx.read(frame(10, 0, "0123456789")), "0123456789");
}

TEST(MessageReassembly, BufferGrowsWithTheDataReceived) {
  // A first frame that announces 32 MiB commits no more than a small buffer; the buffer then doubles
  // as frames arrive and never exceeds the total.
  Messages rx;
  EXPECT_EQ(rx.read(frame(Messages::LIMIT, 0, "x")), std::nullopt);
  EXPECT_LT(rx.reserved(), 4096u);

  std::string m(Messages::LIMIT, 'm');
  Messages whole;
  std::size_t growths = 0, last = whole.reserved();
  std::optional<std::string> got;
  auto frames = Messages::frames(m);
  std::string f;
  while (frames.next(f)) {
    got = whole.read(f);
    // The finished message has left the buffer, so reserved and collected no longer describe it.
    if (got) break;
    if (whole.reserved() != last) ++growths;
    last = whole.reserved();
    EXPECT_LE(last, Messages::LIMIT);
    // Reserving the full 33554432 bytes is thus allowed from 4194304 received, which the 70th
    // frame reaches.
    EXPECT_LE(last, 8 * whole.collected());
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), Messages::LIMIT);
  EXPECT_EQ(got->capacity(), Messages::LIMIT);
  EXPECT_LE(growths, 9u);  // 60000 bytes doubled up to an eighth of the total, then the whole total
}

TEST(MessageReassembly, RefusalsLeaveTheStateUnchanged) {
  FakeClock clock;
  Messages rx(clock.fn());
  ASSERT_FALSE(rx.read(frame(100, 0, std::string(40, 'a'))));
  struct Case {
    std::string frame;
    const char* message;
  };
  // With 40 of 100 bytes held, the one valid offset is 40. The first three cases fail on shape: no
  // payload, one byte over 60008, and shorter than the header.
  const Case cases[] = {
      {frame(100, 40, ""), "Invalid message frame"},
      {std::string(60009, 'x'), "Invalid message frame"},
      {"tiny", "Invalid message frame"},
      {frame(0, 40, "a"), "Invalid message assembly"},
      {frame(Messages::LIMIT + 1, 40, "a"), "Invalid message assembly"},
      {frame(100, 0, "a"), "Invalid message assembly"},          // a new message while one is under way
      {frame(100, 41, "a"), "Invalid message assembly"},         // a gap
      {frame(100, 39, "a"), "Invalid message assembly"},         // an overlap
      {frame(100, 40, std::string(61, 'a')), "Invalid message assembly"},  // runs past total
      {frame(101, 40, "a"), "Invalid message assembly"},         // another total
      {frame(0xffffffff, 40, "a"), "Invalid message assembly"},
  };
  for (const auto& c : cases) {
    expect_refusal([&] { rx.read(c.frame); }, c.message);
    EXPECT_EQ(rx.collected(), 40u);
  }
  EXPECT_EQ(rx.read(frame(100, 40, std::string(60, 'b'))), std::string(40, 'a') + std::string(60, 'b'));
  // The next message starts at offset 0 again.
  expect_refusal([&] { rx.read(frame(100, 100, "a")); }, "Invalid message assembly");
  // Offset 40 was right while the last message was open; now no message is under way.
  expect_refusal([&] { rx.read(frame(100, 40, "a")); }, "Invalid message assembly");
}

TEST(MessageReassembly, FirstFrameMustStartAtZeroAndFitTotal) {
  Messages rx;
  expect_refusal([&] { rx.read(frame(120000, 60000, "a")); }, "Invalid message assembly");
  expect_refusal([&] { rx.read(frame(5, 0, "abcdef")); }, "Invalid message assembly");
  EXPECT_EQ(rx.collected(), 0u);
  // Any payload size with contiguous offsets is accepted.
  EXPECT_FALSE(rx.read(frame(3, 0, "a")));
  EXPECT_FALSE(rx.read(frame(3, 1, "b")));
  EXPECT_EQ(rx.read(frame(3, 2, "c")), "abc");
}

TEST(MessageReassembly, ASmallerLimitRefusesLargerTotalsAtTheFirstFrame) {
  FakeClock clock;
  Messages rx(clock.fn(), 4096);
  expect_refusal([&] { rx.read(frame(4097, 0, "a")); }, "Invalid message assembly");
  EXPECT_EQ(rx.collected(), 0u);
  // An empty string may already have some built-in capacity, so that is the baseline rather than
  // zero.
  EXPECT_EQ(rx.reserved(), std::string().capacity());  // nothing held
  ASSERT_FALSE(rx.read(frame(4096, 0, std::string(4000, 'a'))));
  EXPECT_EQ(rx.read(frame(4096, 4000, std::string(96, 'b'))), std::string(4000, 'a') + std::string(96, 'b'));
  // A limit above the largest message changes nothing.
  Messages wide(clock.fn(), Messages::LIMIT + 1);
  // The lower of the two limits applies.
  expect_refusal([&] { wide.read(frame(Messages::LIMIT + 1, 0, "a")); }, "Invalid message assembly");
}

TEST(MessageReassembly, ContinuationsExpireAfterOneHundredTwentySeconds) {
  // Age counts from the first frame: at 121 the second one is just 61 seconds old, yet the
  // assembly has expired. Exactly 120 still passes.
  for (double later : {119.0, 120.0, 121.0}) {
    FakeClock clock;
    Messages rx(clock.fn());
    ASSERT_FALSE(rx.read(frame(3, 0, "a")));
    clock.now += 60;
    ASSERT_FALSE(rx.read(frame(3, 1, "b")));
    clock.now = 1000 + later;
    if (later <= 120) {
      EXPECT_EQ(rx.read(frame(3, 2, "c")), "abc") << later;
    } else {
      expect_refusal([&] { rx.read(frame(3, 2, "c")); }, "Invalid message assembly");
      EXPECT_EQ(rx.collected(), 2u);
    }
  }
}

}  // namespace
}  // namespace velmora
