// The host's responder reading arbitrary handshake and transport messages, for XX and IK: refusals
// only, never a crash, and once failed never ready again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "relay/secure_channel.hpp"

namespace {

std::string fixed(char seed) {
  std::string k(32, seed);
  for (int i = 0; i < 32; ++i) k[i] = static_cast<char>(seed + i * 13);
  return k;
}

std::string public_of(const std::string& priv) {
  auto kp = velmora::noise::KeyPair::from_private(priv);
  return std::string(reinterpret_cast<const char*>(kp.public_key.data()), 32);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const std::string host = fixed(1), ephemeral = fixed(2), phone_pub = public_of(fixed(3));
  const bool ik = data[0] & 1;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  velmora::SecureChannel channel(ik ? "IK" : "XX", false, host,
                                 ik ? std::optional<std::string>(phone_pub) : std::nullopt, ephemeral);
  // Records of [2-byte length][message]; after each message read, the host answers when it is its turn.
  while (in.size() >= 2) {
    std::size_t len = static_cast<unsigned char>(in[0]) << 8 | static_cast<unsigned char>(in[1]);
    in.remove_prefix(2);
    std::string_view message = in.substr(0, len);
    in.remove_prefix(message.size());
    try {
      if (channel.ready()) {
        channel.decrypt(message);
        channel.encrypt("reply");
      } else {
        channel.read_handshake(message);
        if (!channel.ready()) channel.write_handshake();
      }
    } catch (const velmora::Refusal&) {
    }
    if (channel.failed() && channel.ready()) std::abort();
    if (channel.ready() && !channel.remote_key()) std::abort();
  }
  return 0;
}
