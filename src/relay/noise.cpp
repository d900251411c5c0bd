/*
 * Runs a Noise handshake over X25519, ChaCha20-Poly1305 and SHA-256 and yields two transport
 * ciphers. HandshakeState walks the token list of the current message and feeds SymmetricState,
 * which folds transcript data into a running hash and shared secrets into a chaining key, giving
 * its CipherState a new key each time. The sides must write and read in strict alternation,
 * initiator first. After the last message the chaining key is split into one cipher per direction.
 * An exception while writing or reading a message ends the handshake for good.
 */
#include "relay/noise.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <limits>

namespace velmora::noise {
namespace {

using Hash = std::array<std::uint8_t, HASH_LEN>;

const std::uint8_t* u8(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }
std::string_view view(const std::uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

Hash hmac(const std::uint8_t* key, std::size_t key_len, std::string_view data) {
  Hash out{};
  unsigned len = 0;
  if (!HMAC(EVP_sha256(), key, static_cast<int>(key_len), u8(data), data.size(), out.data(), &len) ||
      len != HASH_LEN)
    throw Error("HMAC-SHA256 failed");
  return out;
}

// HKDF as the framework defines it, with two or three outputs.
void hkdf(const Hash& ck, std::string_view ikm, Hash& out1, Hash& out2, Hash* out3) {
  // Extract step: the chaining key is the HMAC key and the new key material the message. The
  // outputs below are then expanded from the result.
  Hash temp = hmac(ck.data(), ck.size(), ikm);
  std::uint8_t one = 1;
  out1 = hmac(temp.data(), temp.size(), view(&one, 1));
  // Holds the previous output followed by a counter byte, 2 and then 3, which is the input of the
  // next output.
  std::uint8_t buf[HASH_LEN + 1];
  std::memcpy(buf, out1.data(), HASH_LEN);
  buf[HASH_LEN] = 2;
  out2 = hmac(temp.data(), temp.size(), view(buf, sizeof buf));
  if (out3) {
    std::memcpy(buf, out2.data(), HASH_LEN);
    buf[HASH_LEN] = 3;
    *out3 = hmac(temp.data(), temp.size(), view(buf, sizeof buf));
  }
  OPENSSL_cleanse(temp.data(), temp.size());
  OPENSSL_cleanse(buf, sizeof buf);
}

std::string_view key_view(const Key& k) { return view(k.data(), k.size()); }

}  // namespace

// ---- keys ----

KeyPair::~KeyPair() { OPENSSL_cleanse(private_key.data(), private_key.size()); }

KeyPair KeyPair::from_private(std::string_view raw) {
  if (raw.size() != KEY_LEN) throw Error("X25519 private key must be 32 bytes");
  // Deriving the public half from the private one here keeps the two matched; callers supply only
  // the private key.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, u8(raw), raw.size()));
  if (!key) throw Error("invalid X25519 private key");
  KeyPair kp;
  std::memcpy(kp.private_key.data(), raw.data(), KEY_LEN);
  std::size_t len = KEY_LEN;
  if (EVP_PKEY_get_raw_public_key(key.get(), kp.public_key.data(), &len) != 1 || len != KEY_LEN)
    throw Error("X25519 public key derivation failed");
  return kp;
}

KeyPair KeyPair::generate() {
  Key raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) throw Error("no random bytes");
  KeyPair kp = from_private(key_view(raw));
  // kp has its own copy by now, so this one is wiped.
  OPENSSL_cleanse(raw.data(), raw.size());
  return kp;
}

Key dh(const KeyPair& local, const Key& remote_public) {
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, local.private_key.data(), KEY_LEN));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, remote_public.data(), KEY_LEN));
  if (!priv || !peer) throw Error("invalid X25519 key");
  PkeyCtx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  Key out{};
  // Passed in as the room available and set to the length written, hence the check after the
  // derive.
  std::size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != KEY_LEN)
    throw Error("X25519 key agreement failed");
  return out;
}

// ---- CipherState ----

struct CipherState::Ctx {
  // May be null when allocation fails; initialize_key checks before using it.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~Ctx() { EVP_CIPHER_CTX_free(ctx); }  // frees and clears the key schedule
};

CipherState::CipherState() = default;
CipherState::~CipherState() { OPENSSL_cleanse(k_.data(), k_.size()); }
// Moving the key array only copies it, so the source is wiped by hand. The source ends without a
// key and would pass data through unchanged, so it needs a new key before it encrypts again.
CipherState::CipherState(CipherState&& o) noexcept
    : k_(o.k_), has_key_(o.has_key_), n_(o.n_), enc_(std::move(o.enc_)), dec_(std::move(o.dec_)) {
  OPENSSL_cleanse(o.k_.data(), o.k_.size());
  o.has_key_ = false;
  o.n_ = 0;
}
CipherState& CipherState::operator=(CipherState&& o) noexcept {
  // On self-assignment the wipe below would destroy the key being kept.
  if (this != &o) {
    k_ = o.k_;
    has_key_ = o.has_key_;
    n_ = o.n_;
    enc_ = std::move(o.enc_);
    dec_ = std::move(o.dec_);
    OPENSSL_cleanse(o.k_.data(), o.k_.size());
    o.has_key_ = false;
    o.n_ = 0;
  }
  return *this;
}

// Sets the cipher and key once per direction, so each message only has to supply a nonce. The
// counter restarts at 0, so the key must be a new one: the same key again would repeat nonces.
void CipherState::initialize_key(const Key& key) {
  k_ = key;
  has_key_ = true;
  n_ = 0;
  enc_ = std::make_unique<Ctx>();
  dec_ = std::make_unique<Ctx>();
  if (!enc_->ctx || !dec_->ctx ||
      EVP_EncryptInit_ex(enc_->ctx, EVP_chacha20_poly1305(), nullptr, k_.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(dec_->ctx, EVP_chacha20_poly1305(), nullptr, k_.data(), nullptr) != 1)
    throw Error("ChaCha20-Poly1305 setup failed");
}

void CipherState::next_nonce(std::uint8_t iv[12]) {
  // 2^64-1 is reserved; a state that reached it can no longer be used.
  if (n_ == std::numeric_limits<std::uint64_t>::max()) throw Error("nonce exhausted");
  // Four zero bytes, then the counter in little-endian order: for 258 the last eight bytes are 2,
  // 1, 0, 0, 0, 0, 0, 0. The counter is not advanced here; callers do that once the message has
  // succeeded.
  std::memset(iv, 0, 4);
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n_ >> (8 * i));
}

// Writes the ciphertext followed by its tag. Neither ad nor plaintext may point into out, which is
// resized before they are read.
void CipherState::encrypt_with_ad(std::string_view ad, std::string_view plaintext, std::string& out) {
  // Until a key is set, data passes through as it is and no tag is added.
  if (!has_key_) {
    out.assign(plaintext);
    return;
  }
  std::uint8_t iv[12];
  next_nonce(iv);
  // OpenSSL takes lengths as int; the limit leaves room for the tag.
  if (plaintext.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() - TAG_LEN))
    throw Error("message too long");
  out.resize(plaintext.size() + TAG_LEN);
  auto* o = reinterpret_cast<std::uint8_t*>(out.data());
  int len = 0;
  EVP_CIPHER_CTX* c = enc_->ctx;
  // The null cipher and key keep those from initialize_key and change only the nonce. Associated
  // data goes in with a null output pointer and has to come before the text. The tag can be
  // fetched only after the final call.
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv) != 1 ||
      (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &len, u8(ad), static_cast<int>(ad.size())) != 1) ||
      EVP_EncryptUpdate(c, o, &len, u8(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c, o + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, TAG_LEN, o + plaintext.size()) != 1)
    throw Error("ChaCha20-Poly1305 encryption failed");
  ++n_;
}

void CipherState::decrypt_with_ad(std::string_view ad, std::string_view ciphertext, std::string& out) {
  if (!has_key_) {
    out.assign(ciphertext);
    return;
  }
  if (ciphertext.size() < TAG_LEN) throw Error("ciphertext shorter than its tag");
  if (ciphertext.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw Error("message too long");
  std::uint8_t iv[12];
  next_nonce(iv);
  // The tag is the last TAG_LEN bytes, so an input of exactly that length decrypts to an empty
  // text.
  const std::size_t n = ciphertext.size() - TAG_LEN;
  out.resize(n);
  auto* o = reinterpret_cast<std::uint8_t*>(out.data());
  std::uint8_t tag[TAG_LEN];
  std::memcpy(tag, ciphertext.data() + n, TAG_LEN);
  int len = 0;
  EVP_CIPHER_CTX* c = dec_->ctx;
  // The final call compares the tag, so it must be set before then. Until that call succeeds, the
  // bytes in out are unauthenticated.
  bool ok = EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, iv) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, TAG_LEN, tag) == 1 &&
            (ad.empty() || EVP_DecryptUpdate(c, nullptr, &len, u8(ad), static_cast<int>(ad.size())) == 1) &&
            EVP_DecryptUpdate(c, o, &len, u8(ciphertext), static_cast<int>(n)) == 1 &&
            EVP_DecryptFinal_ex(c, o + len, &len) == 1;
  if (!ok) {
    // The caller must not see text that failed authentication, so it is wiped before the throw.
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
    throw Error("ChaCha20-Poly1305 authentication failed");
  }
  // Not reached for a damaged message, so the counter stays put and the genuine message with that
  // nonce can still be decrypted.
  ++n_;
}

std::string CipherState::encrypt_with_ad(std::string_view ad, std::string_view plaintext) {
  std::string out;
  encrypt_with_ad(ad, plaintext, out);
  return out;
}

std::string CipherState::decrypt_with_ad(std::string_view ad, std::string_view ciphertext) {
  std::string out;
  decrypt_with_ad(ad, ciphertext, out);
  return out;
}

// ---- SymmetricState ----

SymmetricState::SymmetricState(std::string_view protocol_name) {
  // The names built by protocol_name are exactly 32 bytes, as in
  // "Noise_XX_25519_ChaChaPoly_SHA256", so they fill the hash directly without being hashed.
  if (protocol_name.size() <= HASH_LEN) {
    std::memcpy(h_.data(), protocol_name.data(), protocol_name.size());
  } else {
    SHA256(u8(protocol_name), protocol_name.size(), h_.data());
  }
  // Both start equal and then part: h_ follows the transcript, ck_ the shared secrets.
  ck_ = h_;
}

SymmetricState::~SymmetricState() {
  OPENSSL_cleanse(ck_.data(), ck_.size());
  OPENSSL_cleanse(h_.data(), h_.size());
}

void SymmetricState::mix_dh(const KeyPair& local, const Key& remote_public) {
  Key shared = dh(local, remote_public);
  mix_key(shared);
  OPENSSL_cleanse(shared.data(), shared.size());
}

void SymmetricState::mix_key(const Key& ikm) {
  Hash ck, temp_k;
  hkdf(ck_, key_view(ikm), ck, temp_k, nullptr);
  ck_ = ck;
  // The new key also sets the nonce counter back to 0.
  cs_.initialize_key(temp_k);
  OPENSSL_cleanse(ck.data(), ck.size());
  OPENSSL_cleanse(temp_k.data(), temp_k.size());
}

void SymmetricState::mix_hash(std::string_view data) {
  // The new hash covers the old one followed by data, so the order of calls matters and must be
  // the same on both sides.
  std::string buf;
  buf.reserve(h_.size() + data.size());
  buf.append(view(h_.data(), h_.size()));
  buf.append(data);
  SHA256(u8(buf), buf.size(), h_.data());
}

std::string SymmetricState::encrypt_and_hash(std::string_view plaintext) {
  std::string out;
  // The hash so far is the associated data, which ties the ciphertext to everything exchanged
  // before it. The ciphertext is mixed in only afterwards, in the same order as when decrypting.
  cs_.encrypt_with_ad(view(h_.data(), h_.size()), plaintext, out);
  mix_hash(out);
  return out;
}

std::string SymmetricState::decrypt_and_hash(std::string_view ciphertext) {
  std::string out;
  cs_.decrypt_with_ad(view(h_.data(), h_.size()), ciphertext, out);
  // Mixes the ciphertext, not the plaintext, because that is what the sender mixed. If decryption
  // throws, the hash stays as it was.
  mix_hash(ciphertext);
  return out;
}

std::pair<CipherState, CipherState> SymmetricState::split() {
  Hash k1, k2;
  // No new key material goes in; both keys come from the chaining key alone. The order of the pair
  // is fixed, and finish assigns it by role.
  hkdf(ck_, {}, k1, k2, nullptr);
  std::pair<CipherState, CipherState> out;
  out.first.initialize_key(k1);
  out.second.initialize_key(k2);
  OPENSSL_cleanse(k1.data(), k1.size());
  OPENSSL_cleanse(k2.data(), k2.size());
  return out;
}

std::string SymmetricState::handshake_hash() const { return std::string(view(h_.data(), h_.size())); }

// ---- HandshakeState ----

namespace {

// In the two-letter tokens the first letter is the initiator's key and the second the responder's,
// e for ephemeral and s for static. With es, the initiator combines its ephemeral key with the
// remote static key, and the responder its static key with the remote ephemeral key.
enum class Token { e, s, ee, es, se, ss };

// Which of the two keys meeting in a DH token are ephemeral (else static): (local, remote). The same
// token pairs opposite keys on the two sides, so the answer depends on the role.
std::pair<bool, bool> dh_keys(Token t, bool initiator) {
  switch (t) {
    case Token::ee: return {true, true};
    case Token::es: return initiator ? std::pair{true, false} : std::pair{false, true};
    case Token::se: return initiator ? std::pair{false, true} : std::pair{true, false};
    default: return {false, false};  // ss
  }
}

const std::vector<std::vector<Token>>& messages_of(Pattern p) {
  using T = Token;
  // One inner list per message, the initiator sending those at even positions. Token order is part
  // of the protocol: in the second message ee comes before s, so the static key is already
  // encrypted, and es can follow only once the reader has that key.
  static const std::vector<std::vector<Token>> xx = {{T::e}, {T::e, T::ee, T::s, T::es}, {T::s, T::se}};
  static const std::vector<std::vector<Token>> ik = {{T::e, T::es, T::s, T::ss}, {T::e, T::ee, T::se}};
  return p == Pattern::XX ? xx : ik;
}

}  // namespace

std::optional<Pattern> pattern_from_name(std::string_view name) {
  if (name == "XX") return Pattern::XX;
  if (name == "IK") return Pattern::IK;
  return std::nullopt;
}

std::string protocol_name(Pattern pattern) {
  return std::string("Noise_") + (pattern == Pattern::XX ? "XX" : "IK") + "_25519_ChaChaPoly_SHA256";
}

HandshakeState::HandshakeState(Setup setup)
    : pattern_(setup.pattern),
      initiator_(setup.initiator),
      ss_(protocol_name(setup.pattern)),
      s_(setup.local_static),
      e_(setup.local_ephemeral),
      rs_(setup.remote_static) {
  // Both sides must give the same prologue; otherwise their hashes differ and the first
  // authenticated decryption fails.
  ss_.mix_hash(setup.prologue);
  if (pattern_ == Pattern::IK) {
    // Pre-message: the responder's static key.
    if (initiator_) {
      if (!rs_) throw Error("IK initiator needs the responder's static key");
      ss_.mix_hash(key_view(*rs_));
    } else {
      // The same key the initiator mixes as rs_, so both hashes stay equal.
      ss_.mix_hash(key_view(s_.public_key));
      rs_.reset();  // the initiator's key arrives in the first message
    }
  }
}

HandshakeState::~HandshakeState() = default;

// Messages 0 and 2 are the initiator's and message 1 the responder's: at index 1 the responder
// compares false with false and may write.
bool HandshakeState::my_turn() const { return (index_ % 2 == 0) == initiator_; }

// Both callers run this inside their try block, so even a call out of turn marks the handshake as
// failed.
void HandshakeState::check_turn(bool writing) const {
  if (failed_) throw Error("handshake failed earlier");
  if (complete_) throw Error("handshake already complete");
  if (my_turn() != writing) throw Error(writing ? "not our turn to write" : "not our turn to read");
}

void HandshakeState::finish() {
  // The first cipher carries initiator to responder and the second the reverse, so one side's
  // send_ matches the other's receive_.
  auto [c1, c2] = ss_.split();
  if (initiator_) {
    send_ = std::move(c1);
    receive_ = std::move(c2);
  } else {
    send_ = std::move(c2);
    receive_ = std::move(c1);
  }
  complete_ = true;
}

std::string HandshakeState::write_message(std::string_view payload) {
  try {
    check_turn(true);
    std::string out;
    for (Token t : messages_of(pattern_)[index_]) {
      switch (t) {
        case Token::e:
          // A key pair given in the setup is used as it is; otherwise a fresh one is made here.
          if (!e_) e_ = KeyPair::generate();
          out.append(key_view(e_->public_key));
          ss_.mix_hash(key_view(e_->public_key));
          break;
        case Token::s:
          // Encrypted only if an earlier DH token has set a key, which holds for every s token in
          // both patterns.
          out += ss_.encrypt_and_hash(key_view(s_.public_key));
          break;
        default: {
          auto [local_ephemeral, remote_ephemeral] = dh_keys(t, initiator_);
          mix_dh_keys(local_ephemeral, remote_ephemeral);
          break;
        }
      }
    }
    // Each message ends with a payload, even an empty one, which still adds a tag once there is a
    // key.
    out += ss_.encrypt_and_hash(payload);
    // Checked after the state has moved on, so an oversized payload cannot be retried with a
    // shorter one.
    if (out.size() > MAX_MESSAGE) throw Error("handshake message exceeds 65535 bytes");
    ++index_;
    if (index_ == messages_of(pattern_).size()) finish();
    return out;
  } catch (...) {
    failed_ = true;
    throw;
  }
}

void HandshakeState::mix_dh_keys(bool local_ephemeral, bool remote_ephemeral) {
  // The optional keys are used unchecked. The token order guarantees them: e is handled before any
  // DH on an ephemeral key, and a remote static key comes from an s token or, for the IK
  // initiator, from the setup.
  ss_.mix_dh(local_ephemeral ? *e_ : s_, remote_ephemeral ? *re_ : *rs_);
}

std::string HandshakeState::read_message(std::string_view message) {
  try {
    check_turn(false);
    if (message.size() > MAX_MESSAGE) throw Error("handshake message exceeds 65535 bytes");
    // Cuts a field off the front, so that after the last token message holds just the payload.
    auto take = [&](std::size_t n) {
      if (message.size() < n) throw Error("handshake message too short");
      std::string_view part = message.substr(0, n);
      message.remove_prefix(n);
      return part;
    };
    // Needs at least KEY_LEN bytes, which the lengths passed to take ensure, also after the tag
    // has been removed.
    auto to_key = [](std::string_view b) {
      Key k{};
      std::memcpy(k.data(), b.data(), KEY_LEN);
      return k;
    };
    for (Token t : messages_of(pattern_)[index_]) {
      switch (t) {
        case Token::e: {
          std::string_view b = take(KEY_LEN);
          re_ = to_key(b);
          ss_.mix_hash(b);
          break;
        }
        case Token::s: {
          // Once there is a key, the sender's static key arrives encrypted and is longer by its
          // tag.
          std::string_view b = take(ss_.has_key() ? KEY_LEN + TAG_LEN : KEY_LEN);
          std::string plain = ss_.decrypt_and_hash(b);
          rs_ = to_key(plain);
          break;
        }
        default: {
          auto [local_ephemeral, remote_ephemeral] = dh_keys(t, initiator_);
          mix_dh_keys(local_ephemeral, remote_ephemeral);
          break;
        }
      }
    }
    if (ss_.has_key() && message.size() < TAG_LEN) throw Error("handshake message too short");
    // In the first XX message no key exists yet, so the payload is returned just as it arrived.
    std::string payload = ss_.decrypt_and_hash(message);
    ++index_;
    if (index_ == messages_of(pattern_).size()) finish();
    return payload;
  } catch (...) {
    // Part of the message may already be mixed in, so the state cannot be used to try again.
    failed_ = true;
    throw;
  }
}

std::string HandshakeState::handshake_hash() const { return ss_.handshake_hash(); }

// Nonces are counted, not sent, so the peer must decrypt these messages in the order they were
// encrypted.
CipherState& HandshakeState::send_cipher() {
  if (!complete_) throw Error("handshake incomplete");
  return send_;
}

CipherState& HandshakeState::receive_cipher() {
  if (!complete_) throw Error("handshake incomplete");
  return receive_;
}

}  // namespace velmora::noise
