#pragma once
// One end of the end-to-end encrypted channel with one phone connection: a Noise XX or IK
// handshake with empty payloads, a pin on the remote static key, then transport messages.
// Every failure is a Refusal; the first failure inside a step latches the channel shut.
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "relay/noise.hpp"

namespace velmora {

// "Noise authentication failed", keeping the failure that caused it.
class NoiseAuthenticationFailed : public Refusal {
 public:
  explicit NoiseAuthenticationFailed(std::exception_ptr cause)
      : Refusal("Noise authentication failed"), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

class SecureChannel {
 public:
  static constexpr std::string_view PROLOGUE = "Velmora/v2";

  // private_key and expected are raw 32-byte X25519 keys.
  SecureChannel(noise::Pattern pattern, bool initiator, std::string_view private_key,
                std::optional<std::string> expected);
  // The same with an injected ephemeral key pair (tests and known-answer checks).
  SecureChannel(noise::Pattern pattern, bool initiator, std::string_view private_key,
                std::optional<std::string> expected, std::string_view ephemeral_private_key);

  std::string write_handshake();
  void read_handshake(std::string_view message);

  bool ready() const;
  // Raw 32-byte remote static key, known once the pin check has passed.
  const std::optional<std::string>& remote_key() const { return remote_key_; }
  const std::optional<std::string>& expected() const { return expected_; }
  // The handshake hash h (32 bytes) once the handshake is complete, empty before: it names this
  // session, so what one end proves over it holds for this connection only.
  const std::string& handshake_hash() const { return handshake_hash_; }

  std::string encrypt(std::string_view plaintext);
  std::string decrypt(std::string_view ciphertext);
  // The same into a caller's buffer, whose capacity is reused from message to message.
  void encrypt(std::string_view plaintext, std::string& out);
  void decrypt(std::string_view ciphertext, std::string& out);

  bool failed() const { return failed_; }
  // Whether handshake state (private keys, chaining key) is still held: only until the handshake
  // completes or fails.
  bool holds_handshake() const { return noise_.has_value(); }
  // Shuts the channel for good; clearing is ignored, the latch is never undone.
  void set_failed(bool value) { failed_ = failed_ || value; }

 private:
  void setup(noise::Pattern pattern, bool initiator, std::string_view private_key,
             std::optional<std::string> expected, std::optional<std::string_view> ephemeral);
  template <typename Step>
  auto perform(Step&& step);
  // Checks the remote static key against the pin; once complete, keeps only the transport states.
  void after_step();
  void require_ready() const;

  std::optional<std::string> expected_;
  std::optional<std::string> remote_key_;
  std::string handshake_hash_;
  bool failed_ = false;
  // The handshake (static and ephemeral private keys, chaining key) lives only until it completes;
  // then only the two transport states remain.
  std::optional<noise::HandshakeState> noise_;
  bool complete_ = false;
  noise::CipherState send_, receive_;
};

}  // namespace velmora
