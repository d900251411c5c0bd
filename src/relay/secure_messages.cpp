#include "relay/secure_messages.hpp"

#include <algorithm>

#include "common/clock.hpp"
#include "common/errors.hpp"

namespace velmora {
namespace {

void put_u32(char* p, std::uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

std::uint32_t get_u32(const char* p) {
  auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

}  // namespace

Messages::Messages() : Messages(monotonic_seconds) {}
Messages::Messages(Clock clock) : clock_(std::move(clock)) {}
Messages::Messages(Clock clock, std::size_t limit) : clock_(std::move(clock)), limit_(std::min(limit, LIMIT)) {}

Messages::Frames Messages::frames(std::string_view message) {
  if (message.empty() || message.size() > LIMIT) throw Refusal("Message exceeds 32 MiB");
  return Frames(message);
}

bool Messages::Frames::next(std::string& out) {
  if (offset_ >= message_.size()) return false;
  const std::size_t n = std::min(PAYLOAD, message_.size() - offset_);
  out.resize(HEADER + n);
  put_u32(out.data(), static_cast<std::uint32_t>(message_.size()));
  put_u32(out.data() + 4, static_cast<std::uint32_t>(offset_));
  out.replace(HEADER, n, message_.data() + offset_, n);
  offset_ += n;
  return true;
}

std::optional<std::string> Messages::read(std::string_view frame) {
  if (frame.size() <= HEADER || frame.size() > FRAME) throw Refusal("Invalid message frame");
  const std::uint32_t total = get_u32(frame.data());
  const std::uint32_t offset = get_u32(frame.data() + 4);
  const std::size_t payload = frame.size() - HEADER;
  bool bad = total == 0 || total > limit_ || offset != data_.size() ||
             static_cast<std::uint64_t>(offset) + payload > total;
  double now = 0;
  if (!bad && offset != 0) {
    now = clock_();
    bad = total != total_ || now - started_ > MAX_AGE;
  }
  if (bad) throw Refusal("Invalid message assembly");
  if (offset == 0) {
    total_ = total;
    started_ = clock_();
  }
  // The buffer grows with what has arrived: a first frame alone commits no more than its own bytes,
  // doubling keeps the allocations per message few, and once an eighth of the total is in, the whole
  // total is reserved (at most 8 bytes held per byte received), so a large message is copied only
  // while it is small.
  const std::size_t needed = data_.size() + payload;
  if (needed > data_.capacity()) {
    std::size_t size = std::max(needed, 2 * data_.capacity());
    if (8 * needed >= total_) size = total_;
    // A fresh string takes exactly what it is asked for (reserve on a grown one may double past it).
    std::string bigger;
    bigger.reserve(std::min<std::size_t>(total_, size));
    bigger.append(data_);
    data_.swap(bigger);
  }
  data_.append(frame.substr(HEADER));
  if (data_.size() < total_) return std::nullopt;
  std::string message = std::move(data_);
  data_ = std::string();
  total_ = 0;
  return message;
}

}  // namespace velmora
