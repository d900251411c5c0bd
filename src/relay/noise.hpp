#pragma once
// Noise Protocol Framework core (revision 34) on OpenSSL, for the two protocols the host speaks:
// Noise_XX_25519_ChaChaPoly_SHA256 and Noise_IK_25519_ChaChaPoly_SHA256. No PSK, no modifiers.
// Byte strings are std::string. Every failure of the framework throws noise::Error.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::noise {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The framework's bound on one Noise message.
inline constexpr std::size_t MAX_MESSAGE = 65535;
inline constexpr std::size_t KEY_LEN = 32;
inline constexpr std::size_t HASH_LEN = 32;
inline constexpr std::size_t TAG_LEN = 16;

using Key = std::array<std::uint8_t, KEY_LEN>;

// X25519 key pair from raw private bytes. The private half is cleared on destruction.
struct KeyPair {
  Key private_key{};
  Key public_key{};
  static KeyPair from_private(std::string_view raw);  // throws Error unless 32 bytes
  static KeyPair generate();
  KeyPair() = default;
  KeyPair(const KeyPair&) = default;
  KeyPair& operator=(const KeyPair&) = default;
  ~KeyPair();
};

// X25519(private, public); throws Error on a low-order public key (all-zero result).
Key dh(const KeyPair& local, const Key& remote_public);

// ChaCha20-Poly1305 with the framework's nonce (4 zero bytes, 64-bit little-endian counter).
class CipherState {
 public:
  CipherState();
  ~CipherState();
  CipherState(CipherState&&) noexcept;
  CipherState& operator=(CipherState&&) noexcept;
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;

  void initialize_key(const Key& key);
  bool has_key() const { return has_key_; }
  void set_nonce(std::uint64_t n) { n_ = n; }
  std::uint64_t nonce() const { return n_; }

  // Without a key these return the input unchanged, as the framework defines.
  // `out` is overwritten (its capacity is reused); it must not alias the input.
  void encrypt_with_ad(std::string_view ad, std::string_view plaintext, std::string& out);
  void decrypt_with_ad(std::string_view ad, std::string_view ciphertext, std::string& out);
  std::string encrypt_with_ad(std::string_view ad, std::string_view plaintext);
  std::string decrypt_with_ad(std::string_view ad, std::string_view ciphertext);

 private:
  void next_nonce(std::uint8_t iv[12]);
  Key k_{};
  bool has_key_ = false;
  std::uint64_t n_ = 0;
  struct Ctx;
  std::unique_ptr<Ctx> enc_, dec_;
};

class SymmetricState {
 public:
  explicit SymmetricState(std::string_view protocol_name);
  ~SymmetricState();
  SymmetricState(const SymmetricState&) = delete;
  SymmetricState& operator=(const SymmetricState&) = delete;

  void mix_key(const Key& input_key_material);
  // mix_key of the X25519 result, which is cleared afterwards.
  void mix_dh(const KeyPair& local, const Key& remote_public);
  void mix_hash(std::string_view data);
  std::string encrypt_and_hash(std::string_view plaintext);
  std::string decrypt_and_hash(std::string_view ciphertext);
  bool has_key() const { return cs_.has_key(); }
  // The two transport states: first for initiator to responder, second the other way.
  std::pair<CipherState, CipherState> split();
  std::string handshake_hash() const;

 private:
  CipherState cs_;
  std::array<std::uint8_t, HASH_LEN> ck_{};
  std::array<std::uint8_t, HASH_LEN> h_{};
};

enum class Pattern { XX, IK };

// "XX" or "IK"; none for anything else.
std::optional<Pattern> pattern_from_name(std::string_view name);
std::string protocol_name(Pattern pattern);

class HandshakeState {
 public:
  struct Setup {
    Pattern pattern = Pattern::XX;
    bool initiator = false;
    std::string prologue;
    KeyPair local_static;
    std::optional<Key> remote_static;  // required for an IK initiator
    std::optional<KeyPair> local_ephemeral;  // injected for tests; generated when absent
  };
  explicit HandshakeState(Setup setup);
  ~HandshakeState();
  HandshakeState(const HandshakeState&) = delete;
  HandshakeState& operator=(const HandshakeState&) = delete;

  std::string write_message(std::string_view payload);
  std::string read_message(std::string_view message);  // returns the payload

  bool complete() const { return complete_; }
  // Whose turn it is to write.
  bool my_turn() const;
  // The remote static key known so far (preset for an IK initiator, learned otherwise).
  const std::optional<Key>& remote_static() const { return rs_; }
  std::string handshake_hash() const;
  // After completion: the sending and receiving transport states (moved out once).
  CipherState& send_cipher();
  CipherState& receive_cipher();

 private:
  void check_turn(bool writing) const;
  void finish();
  void mix_dh_keys(bool local_ephemeral, bool remote_ephemeral);
  Pattern pattern_;
  bool initiator_;
  SymmetricState ss_;
  KeyPair s_;
  std::optional<KeyPair> e_;
  std::optional<Key> rs_;
  std::optional<Key> re_;
  std::size_t index_ = 0;
  bool complete_ = false;
  bool failed_ = false;
  CipherState send_, receive_;
};

}  // namespace velmora::noise
