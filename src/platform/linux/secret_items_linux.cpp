// Secret items in the Secret Service (GNOME Keyring and others) through libsecret. Each item carries
// the attributes "service" and "account" and keeps the data as its secret bytes.
//
// A locked item or collection is never unlocked from here: unlocking may show a prompt that nobody
// answers for a background service, so a locked store is reported as unavailable, as a locked keychain
// is.
#include <libsecret/secret.h>

#include <memory>
#include <mutex>

#include "common/errors.hpp"
#include "platform/secret_items.hpp"

namespace velmora {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "velmora.SecretItem",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
  void operator()(SecretValue* v) const { secret_value_unref(v); }
  void operator()(GHashTable* h) const { g_hash_table_unref(h); }
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
template <typename T>
using Owned = std::unique_ptr<T, Unref>;

struct Error {
  GError* error = nullptr;
  ~Error() { g_clear_error(&error); }
  GError** out() { return &error; }
};

Owned<GHashTable> attributes_of(const std::string& service, const std::string& account) {
  Owned<GHashTable> h(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(h.get(), g_strdup("service"), g_strdup(service.c_str()));
  g_hash_table_insert(h.get(), g_strdup("account"), g_strdup(account.c_str()));
  return h;
}

// Drops the shared connection so that the next call starts afresh (a restarted daemon or bus).
[[noreturn]] void fail(const char* message) {
  secret_service_disconnect();
  throw Failure("keychain", message);
}

// What one search by service and account found.
struct Found {
  Owned<SecretService> service;
  Owned<GList> items;
  SecretItem* item = nullptr;  // the first unlocked match, its secret loaded; none when nothing matched
};

// Searches with the shared connection; once more with a new one when that fails, since a connection
// opened before the Secret Service restarted holds a session the new daemon does not know.
void search(Found& found, const std::string& service, const std::string& account) {
  auto attributes = attributes_of(service, account);
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS);
  for (int attempt = 0;; ++attempt) {
    Error error;
    found.service.reset(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out()));
    if (found.service) {
      // The shared session-bus connection would end the whole process when the bus goes away.
      g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(found.service.get())), FALSE);
      found.items.reset(
          secret_service_search_sync(found.service.get(), schema(), attributes.get(), flags, nullptr, error.out()));
      if (!error.error) return;
    }
    if (attempt == 1) fail(KEYCHAIN_UNAVAILABLE);
    found.service.reset();
    secret_service_disconnect();
  }
}

Found find(const std::string& service, const std::string& account) {
  Found found;
  search(found, service, account);
  Error error;
  bool locked = false;
  for (GList* l = found.items.get(); l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) locked = true;
    else if (!found.item) found.item = item;
  }
  if (found.item) {
    Owned<SecretValue> value(secret_item_get_secret(found.item));
    if (!value && !secret_item_load_secret_sync(found.item, nullptr, error.out())) fail(KEYCHAIN_UNAVAILABLE);
    return found;
  }
  if (locked) fail(KEYCHAIN_UNAVAILABLE);
  // Nothing matched: a locked default collection may still hide the item from a search.
  Owned<SecretCollection> collection(secret_collection_for_alias_sync(
      found.service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, error.out()));
  if (error.error || (collection && secret_collection_get_locked(collection.get()))) fail(KEYCHAIN_UNAVAILABLE);
  return found;
}

class SecretServiceItems final : public SecretItems {
 public:
  std::optional<std::string> read(const std::string& service, const std::string& account) override {
    std::lock_guard guard(mutex_);
    Found found = find(service, account);
    if (!found.item) return std::nullopt;
    Owned<SecretValue> value(secret_item_get_secret(found.item));
    if (!value) fail(KEYCHAIN_UNAVAILABLE);
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::string(bytes, length);
  }

  void store(const std::string& service, const std::string& account, std::string_view data) override {
    std::lock_guard guard(mutex_);
    Found found = find(service, account);
    Owned<SecretValue> value(
        secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/octet-stream"));
    Error error;
    if (found.item) {
      if (!secret_item_set_secret_sync(found.item, value.get(), nullptr, error.out())) fail(KEYCHAIN_NOT_CONFIRMED);
      return;
    }
    Owned<SecretCollection> collection(secret_collection_for_alias_sync(
        found.service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, error.out()));
    if (!collection || secret_collection_get_locked(collection.get())) fail(KEYCHAIN_NOT_CONFIRMED);
    auto attributes = attributes_of(service, account);
    Owned<SecretItem> created(secret_item_create_sync(collection.get(), schema(), attributes.get(), service.c_str(),
                                                      value.get(), SECRET_ITEM_CREATE_NONE, nullptr, error.out()));
    if (!created) fail(KEYCHAIN_NOT_CONFIRMED);
  }

 private:
  std::mutex mutex_;  // one call at a time: libsecret's shared service is set up lazily
};

}  // namespace

SecretItems& system_secret_items() {
  static SecretServiceItems instance;
  return instance;
}

}  // namespace velmora
