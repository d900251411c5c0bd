#include "relay/secure_channel.hpp"

#include <cstring>

#include "common/crypto.hpp"

namespace velmora {
namespace {

constexpr const char* kInvalidIdentity = "Invalid Noise identity";

// Transport bound on a plaintext and on a received ciphertext.
constexpr std::size_t kMaxTransport = noise::MAX_MESSAGE;

std::string key_text(const noise::Key& k) { return std::string(reinterpret_cast<const char*>(k.data()), k.size()); }

}  // namespace

SecureChannel::SecureChannel(noise::Pattern pattern, bool initiator, std::string_view private_key,
                             std::optional<std::string> expected) {
  setup(pattern, initiator, private_key, std::move(expected), std::nullopt);
}

SecureChannel::SecureChannel(noise::Pattern pattern, bool initiator, std::string_view private_key,
                             std::optional<std::string> expected, std::string_view ephemeral_private_key) {
  setup(pattern, initiator, private_key, std::move(expected), ephemeral_private_key);
}

void SecureChannel::setup(noise::Pattern pattern, bool initiator, std::string_view private_key,
                          std::optional<std::string> expected, std::optional<std::string_view> ephemeral) {
  if (private_key.size() != noise::KEY_LEN || (expected && expected->size() != noise::KEY_LEN))
    throw Refusal(kInvalidIdentity);
  if (!expected && (initiator || pattern == noise::Pattern::IK)) throw Refusal("Remote identity required");
  noise::HandshakeState::Setup s;
  s.pattern = pattern;
  s.initiator = initiator;
  s.prologue = std::string(PROLOGUE);
  try {
    s.local_static = noise::KeyPair::from_private(private_key);
    if (ephemeral) s.local_ephemeral = noise::KeyPair::from_private(*ephemeral);
  } catch (const noise::Error&) {
    throw Refusal(kInvalidIdentity);
  }
  if (pattern == noise::Pattern::IK) {
    noise::Key rs{};
    std::memcpy(rs.data(), expected->data(), rs.size());
    s.remote_static = rs;
  }
  expected_ = std::move(expected);
  noise_.emplace(std::move(s));
}

template <typename Step>
auto SecureChannel::perform(Step&& step) {
  // Thrown outside the try, so a call on a closed channel gets this plain refusal, not
  // NoiseAuthenticationFailed.
  if (failed_) throw Refusal("Noise connection is closed");
  try {
    return step();
  } catch (...) {
    failed_ = true;
    noise_.reset();  // a failed channel needs no handshake secrets either
    throw NoiseAuthenticationFailed(std::current_exception());
  }
}

void SecureChannel::after_step() {
  const auto& known = noise_->remote_static();
  // In XX the remote key may still be unknown after an early message; the check then waits for a
  // later step.
  if (known) {
    std::string key = key_text(*known);
    if (expected_ && !constant_time_equal(key, *expected_))
      throw noise::Error("remote static key does not match the pin");
    remote_key_ = std::move(key);
  }
  if (noise_->complete()) {
    // Keep the transport states and drop the rest of the handshake, whose secrets its parts clear.
    send_ = std::move(noise_->send_cipher());
    receive_ = std::move(noise_->receive_cipher());
    handshake_hash_ = noise_->handshake_hash();
    // Must come after the moves and the hash copy, since it destroys their source; the reference
    // known dangles from here on.
    noise_.reset();
    complete_ = true;
  }
}

std::string SecureChannel::write_handshake() {
  return perform([&] {
    if (!noise_) throw noise::Error("handshake already complete");
    std::string message = noise_->write_message({});
    after_step();
    return message;
  });
}

void SecureChannel::read_handshake(std::string_view message) {
  perform([&] {
    if (!noise_) throw noise::Error("handshake already complete");
    std::string payload = noise_->read_message(message);
    // Checked before after_step, so a message with a payload never gets its key recorded.
    if (!payload.empty()) throw noise::Error("handshake payload must be empty");
    after_step();
  });
}

bool SecureChannel::ready() const { return !failed_ && complete_ && remote_key_.has_value(); }

void SecureChannel::require_ready() const {
  // Called outside perform, so using the channel too early is refused without closing it. After a
  // failure this same message appears, because ready() is then false.
  if (!ready()) throw Refusal("Handshake incomplete");
}

void SecureChannel::encrypt(std::string_view plaintext, std::string& out) {
  require_ready();
  perform([&] {
    if (plaintext.size() > kMaxTransport) throw noise::Error("transport message exceeds 65535 bytes");
    send_.encrypt_with_ad({}, plaintext, out);
  });
}

void SecureChannel::decrypt(std::string_view ciphertext, std::string& out) {
  require_ready();
  perform([&] {
    if (ciphertext.size() > kMaxTransport) throw noise::Error("transport message exceeds 65535 bytes");
    receive_.decrypt_with_ad({}, ciphertext, out);
  });
}

std::string SecureChannel::encrypt(std::string_view plaintext) {
  std::string out;
  encrypt(plaintext, out);
  return out;
}

std::string SecureChannel::decrypt(std::string_view ciphertext) {
  std::string out;
  decrypt(ciphertext, out);
  return out;
}

}  // namespace velmora
