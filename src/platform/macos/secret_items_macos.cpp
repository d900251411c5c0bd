// Generic-password items of the user's keychains, through the Security framework in-process, so the
// data never passes through a command line or a pipe and has no length limit short of the API's.
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <limits>

#include "common/errors.hpp"
#include "platform/secret_items.hpp"

// The generic-password calls are the ones that search the default keychain list by service and account.
#pragma clang diagnostic ignored "-Wdeprecated-declarations"

namespace velmora {

namespace {

constexpr OSStatus ITEM_NOT_FOUND = -25300;  // errSecItemNotFound

UInt32 length_of(std::string_view s, const char* failure) {
  if (s.size() > std::numeric_limits<UInt32>::max()) throw Failure(FailureKind::keychain, failure);
  return static_cast<UInt32>(s.size());
}

// One find by service and account; owns what the find returned and releases it in every case.
struct Found {
  OSStatus status = 0;
  UInt32 length = 0;
  void* data = nullptr;
  SecKeychainItemRef item = nullptr;

  Found(const std::string& service, const std::string& account) {
    status = SecKeychainFindGenericPassword(nullptr, length_of(service, KEYCHAIN_UNAVAILABLE), service.data(),
                                            length_of(account, KEYCHAIN_UNAVAILABLE), account.data(), &length,
                                            &data, &item);
  }
  ~Found() {
    if (data) SecKeychainItemFreeContent(nullptr, data);
    if (item) CFRelease(item);
  }
  Found(const Found&) = delete;
  Found& operator=(const Found&) = delete;

  // A locked keychain, a refused or cancelled prompt, anything but found or not found.
  void require_searchable() const {
    if (status != 0 && status != ITEM_NOT_FOUND) throw Failure(FailureKind::keychain, KEYCHAIN_UNAVAILABLE);
  }
};

class Keychain final : public SecretItems {
 public:
  std::optional<std::string> read(const std::string& service, const std::string& account) override {
    Found found(service, account);
    found.require_searchable();
    if (found.status == ITEM_NOT_FOUND) return std::nullopt;
    return std::string(static_cast<const char*>(found.data), found.length);
  }

  void store(const std::string& service, const std::string& account, std::string_view data) override {
    Found found(service, account);
    found.require_searchable();
    UInt32 length = length_of(data, KEYCHAIN_NOT_CONFIRMED);
    OSStatus status;
    if (found.status == 0) {
      status = SecKeychainItemModifyAttributesAndData(found.item, nullptr, length, data.data());
    } else {
      SecKeychainItemRef added = nullptr;
      status = SecKeychainAddGenericPassword(nullptr, length_of(service, KEYCHAIN_NOT_CONFIRMED), service.data(),
                                             length_of(account, KEYCHAIN_NOT_CONFIRMED), account.data(), length,
                                             data.data(), &added);
      if (added) CFRelease(added);
    }
    if (status != 0) throw Failure(FailureKind::keychain, KEYCHAIN_NOT_CONFIRMED);
  }
};

}  // namespace

SecretItems& system_secret_items() {
  static Keychain instance;
  return instance;
}

}  // namespace velmora
