// Secure frame reassembly on arbitrary frames: refusals only, never a crash, and every message it
// returns is exactly as long as the total its frames announced.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "relay/secure_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  double now = 0;
  velmora::Messages rx([&] { return now; });
  // Input: records of [1-byte clock step][2-byte length][frame bytes]; short frames are padded out by
  // repeating the record so the fuzzer can reach large payloads cheaply.
  while (in.size() >= 3) {
    now += static_cast<unsigned char>(in[0]);
    std::size_t len = (static_cast<unsigned char>(in[1]) << 8 | static_cast<unsigned char>(in[2])) % 60016;
    in.remove_prefix(3);
    std::string frame(in.substr(0, len));
    in.remove_prefix(frame.size());
    if (frame.size() >= 8 && frame.size() < len) frame.resize(len, 'p');
    std::uint32_t total = 0;
    if (frame.size() >= 4)
      total = static_cast<std::uint32_t>(static_cast<unsigned char>(frame[0])) << 24 |
              static_cast<std::uint32_t>(static_cast<unsigned char>(frame[1])) << 16 |
              static_cast<std::uint32_t>(static_cast<unsigned char>(frame[2])) << 8 |
              static_cast<std::uint32_t>(static_cast<unsigned char>(frame[3]));
    const std::size_t before = rx.collected();
    try {
      auto message = rx.read(frame);
      if (message && message->size() != total) std::abort();
      if (message && rx.collected() != 0) std::abort();
    } catch (const velmora::Refusal&) {
      if (rx.collected() != before) std::abort();  // a refused frame changes nothing
    }
    if (rx.collected() > velmora::Messages::LIMIT) std::abort();
  }
  return 0;
}
