#pragma once
// Secret items: bytes kept by the system's secret store under (service name, account name).
// macOS: a generic-password item of the default keychain search list. Linux: an item of the Secret
// Service whose attributes are the service and the account.
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Failure texts (kind "keychain") shared by every backend.
inline constexpr const char* KEYCHAIN_UNAVAILABLE = "Keychain identity unavailable";
inline constexpr const char* KEYCHAIN_NOT_CONFIRMED = "Keychain write not confirmed";

// What the owner's texts call the store: Keychain on macOS, the keyring (Secret Service) on Linux.
#ifdef __APPLE__
inline constexpr const char* SECRET_STORE_NAME = "钥匙串";
#else
inline constexpr const char* SECRET_STORE_NAME = "密钥环";
#endif

class SecretItems {
 public:
  virtual ~SecretItems() = default;
  // The item's bytes; nullopt when no such item exists. A store that cannot be searched (locked,
  // refused, absent) throws Failure(FailureKind::keychain, KEYCHAIN_UNAVAILABLE); nothing is written.
  virtual std::optional<std::string> read(const std::string& service, const std::string& account) = 0;
  // Replaces the bytes of the item, creating it when there is none. A failed search throws
  // Failure(FailureKind::keychain, KEYCHAIN_UNAVAILABLE); a failed replace or create throws
  // Failure(FailureKind::keychain, KEYCHAIN_NOT_CONFIRMED). The caller confirms by reading back.
  virtual void store(const std::string& service, const std::string& account, std::string_view data) = 0;
};

// The system's store for the platform the program was built for. Blocks the calling thread for the
// duration of each call; safe to call from any thread.
SecretItems& system_secret_items();

}  // namespace velmora
