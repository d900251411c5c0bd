// The host's responder reading arbitrary handshake and transport messages, for XX and IK: refusals
// only, never a crash, and once failed never ready again. With bit 1 of the first byte set, an honest
// phone completes the handshake first, and each record is either sent as raw ciphertext or encrypted
// by the phone as a secure frame, so decryption and reassembly behind a real channel are reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "relay/secure_channel.hpp"
#include "relay/secure_messages.hpp"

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
  static const std::string host = fixed(1), ephemeral = fixed(2), phone_priv = fixed(3), phone_eph = fixed(4);
  static const std::string host_pub = public_of(host), phone_pub = public_of(phone_priv);
  const bool ik = data[0] & 1;
  const bool honest = data[0] & 2;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  velmora::SecureChannel channel(ik ? velmora::noise::Pattern::IK : velmora::noise::Pattern::XX, false, host,
                                 ik ? std::optional<std::string>(phone_pub) : std::nullopt, ephemeral);
  std::optional<velmora::SecureChannel> phone;
  if (honest) {
    phone.emplace(ik ? velmora::noise::Pattern::IK : velmora::noise::Pattern::XX, true, phone_priv, host_pub,
                  phone_eph);
    channel.read_handshake(phone->write_handshake());
    phone->read_handshake(channel.write_handshake());
    if (!ik) channel.read_handshake(phone->write_handshake());
    if (!channel.ready() || channel.remote_key() != phone_pub) std::abort();
  }
  velmora::Messages rx([] { return 0.0; });
  // Records of [2-byte length][message]; before the handshake is done, the host answers in turn.
  while (in.size() >= 2) {
    std::size_t len = static_cast<unsigned char>(in[0]) << 8 | static_cast<unsigned char>(in[1]);
    in.remove_prefix(2);
    std::string_view message = in.substr(0, len);
    in.remove_prefix(message.size());
    try {
      if (channel.ready()) {
        std::string wire =
            phone && !message.empty() && (message[0] & 1) ? phone->encrypt(message.substr(1)) : std::string(message);
        rx.read(channel.decrypt(wire));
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
