#pragma once
// Application messages of up to 32 MiB cut into secure frames, each the plaintext of one Noise
// transport message: total (u32 BE), offset (u32 BE), then 1 to 60000 payload bytes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

class Messages {
 public:
  static constexpr std::size_t LIMIT = 33554432;
  static constexpr std::size_t HEADER = 8;
  static constexpr std::size_t PAYLOAD = 60000;
  static constexpr std::size_t FRAME = HEADER + PAYLOAD;
  static constexpr double MAX_AGE = 120.0;  // seconds from a message's first frame to its last

  // The frames of one message, cut one at a time into a buffer the caller reuses, so the sender
  // holds at most one frame besides the message. The message must outlive this object.
  class Frames {
   public:
    // Writes the next frame into `out`; false when the message is done.
    bool next(std::string& out);
    std::size_t count() const { return (message_.size() + PAYLOAD - 1) / PAYLOAD; }

   private:
    friend class Messages;
    explicit Frames(std::string_view message) : message_(message) {}
    std::string_view message_;
    std::size_t offset_ = 0;
  };

  // Monotonic seconds; injectable for tests.
  using Clock = std::function<double()>;
  Messages();
  explicit Messages(Clock clock);
  // `limit` (at most LIMIT) bounds the totals this side accepts: a connection that only ever carries
  // small messages refuses a large one at its first frame, before holding any of it.
  Messages(Clock clock, std::size_t limit);

  // Refuses an empty message or one over LIMIT with "Message exceeds 32 MiB".
  static Frames frames(std::string_view message);

  // Takes one decrypted frame; returns the message it completes, nothing otherwise. A refused
  // frame ("Invalid message frame", "Invalid message assembly", the latter also for a total over
  // the limit) leaves the state unchanged.
  std::optional<std::string> read(std::string_view frame);

  // Bytes of the message under way.
  std::size_t collected() const { return data_.size(); }
  // Bytes held for it: grows with what has arrived (at most 8 times it, and at most the total).
  std::size_t reserved() const { return data_.capacity(); }

 private:
  Clock clock_;
  std::size_t limit_ = LIMIT;
  std::string data_;
  std::uint32_t total_ = 0;
  double started_ = 0;
};

}  // namespace velmora
