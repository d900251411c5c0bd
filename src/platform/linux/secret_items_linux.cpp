// Secret items in the Secret Service (GNOME Keyring and others) through libsecret. Each item carries
// the attributes "service" and "account" and keeps the data as its secret bytes.
//
// A locked item or collection is never unlocked from here: unlocking may show a prompt that nobody
// answers for a background service, so a locked store is reported as unavailable, as a locked keychain
// is.
//
// libsecret, GLib and GIO are loaded when the first item is read or stored, never at start: every
// command word is a short-lived process of this program, and loading and relocating those libraries
// costs several times a command's own work. Only the headers are used at build time.
#include <libsecret/secret.h>

#include <memory>
#include <mutex>

#include "common/errors.hpp"
#include "platform/secret_items.hpp"
#include "platform/shared_library.hpp"

namespace velmora {

namespace {

// The calls this backend makes; resolved through the libsecret handle, which also reaches the GLib,
// GObject and GIO libraries it depends on.
#define VELMORA_SECRET_CALLS(X)                                                                         \
  X(secret_service_disconnect) X(secret_service_get_sync) X(secret_service_search_sync)                \
  X(secret_item_get_locked) X(secret_item_get_secret) X(secret_item_load_secret_sync)                  \
  X(secret_item_set_secret_sync) X(secret_item_create_sync) X(secret_collection_for_alias_sync)        \
  X(secret_collection_get_locked) X(secret_value_new) X(secret_value_get) X(secret_value_unref)        \
  X(g_object_unref) X(g_hash_table_new_full) X(g_hash_table_insert) X(g_hash_table_unref)               \
  X(g_list_free_full) X(g_str_hash) X(g_str_equal) X(g_strdup) X(g_free) X(g_clear_error)              \
  X(g_dbus_proxy_get_connection) X(g_dbus_connection_set_exit_on_close)

VELMORA_LIBRARY_CALLS(Library, "libsecret-1.so.0", "libsecret", VELMORA_SECRET_CALLS);

// The library for a call made from here; a missing library or call makes the store unavailable (no
// Secret Service here). Kept open for the life of the process: GLib cannot be unloaded safely.
const Library& lib() {
  try {
    return first_use<Library>();
  } catch (const Failure&) {
    throw Failure(FailureKind::keychain, KEYCHAIN_UNAVAILABLE);
  }
}

const SecretSchema* schema() {
  static const SecretSchema s = {
      "velmora.SecretItem",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

struct Unref {
  void operator()(gpointer p) const { lib().g_object_unref(p); }
  void operator()(SecretValue* v) const { lib().secret_value_unref(v); }
  void operator()(GHashTable* h) const { lib().g_hash_table_unref(h); }
  void operator()(GList* l) const { lib().g_list_free_full(l, lib().g_object_unref); }
};
template <typename T>
using Owned = std::unique_ptr<T, Unref>;

struct Error {
  GError* error = nullptr;
  ~Error() {
    if (error) lib().g_clear_error(&error);
  }
  GError** out() { return &error; }
};

Owned<GHashTable> attributes_of(const std::string& service, const std::string& account) {
  const Library& g = lib();
  Owned<GHashTable> h(g.g_hash_table_new_full(g.g_str_hash, g.g_str_equal, g.g_free, g.g_free));
  g.g_hash_table_insert(h.get(), g.g_strdup("service"), g.g_strdup(service.c_str()));
  g.g_hash_table_insert(h.get(), g.g_strdup("account"), g.g_strdup(account.c_str()));
  return h;
}

// Drops the shared connection so that the next call starts afresh (a restarted daemon or bus).
[[noreturn]] void fail(const char* message) {
  lib().secret_service_disconnect();
  throw Failure(FailureKind::keychain, message);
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
  const Library& g = lib();
  for (int attempt = 0;; ++attempt) {
    Error error;
    found.service.reset(g.secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out()));
    if (found.service) {
      // The shared session-bus connection would end the whole process when the bus goes away. A
      // SecretService is a GDBusProxy (its first member), so the plain cast is the checked one's result.
      auto* proxy = reinterpret_cast<GDBusProxy*>(found.service.get());
      g.g_dbus_connection_set_exit_on_close(g.g_dbus_proxy_get_connection(proxy), FALSE);
      found.items.reset(
          g.secret_service_search_sync(found.service.get(), schema(), attributes.get(), flags, nullptr, error.out()));
      if (!error.error) return;
    }
    if (attempt == 1) fail(KEYCHAIN_UNAVAILABLE);
    found.service.reset();
    g.secret_service_disconnect();
  }
}

Found find(const std::string& service, const std::string& account) {
  const Library& g = lib();
  Found found;
  search(found, service, account);
  Error error;
  bool locked = false;
  for (GList* l = found.items.get(); l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (g.secret_item_get_locked(item)) locked = true;
    else if (!found.item) found.item = item;
  }
  if (found.item) {
    Owned<SecretValue> value(g.secret_item_get_secret(found.item));
    if (!value && !g.secret_item_load_secret_sync(found.item, nullptr, error.out())) fail(KEYCHAIN_UNAVAILABLE);
    return found;
  }
  if (locked) fail(KEYCHAIN_UNAVAILABLE);
  // Nothing matched: a locked default collection may still hide the item from a search.
  Owned<SecretCollection> collection(g.secret_collection_for_alias_sync(
      found.service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, error.out()));
  if (error.error || (collection && g.secret_collection_get_locked(collection.get()))) fail(KEYCHAIN_UNAVAILABLE);
  return found;
}

class SecretServiceItems final : public SecretItems {
 public:
  std::optional<std::string> read(const std::string& service, const std::string& account) override {
    std::lock_guard guard(mutex_);
    const Library& g = lib();
    Found found = find(service, account);
    if (!found.item) return std::nullopt;
    Owned<SecretValue> value(g.secret_item_get_secret(found.item));
    if (!value) fail(KEYCHAIN_UNAVAILABLE);
    gsize length = 0;
    const gchar* bytes = g.secret_value_get(value.get(), &length);
    return std::string(bytes, length);
  }

  void store(const std::string& service, const std::string& account, std::string_view data) override {
    std::lock_guard guard(mutex_);
    const Library& g = lib();
    Found found = find(service, account);
    Owned<SecretValue> value(
        g.secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/octet-stream"));
    Error error;
    if (found.item) {
      if (!g.secret_item_set_secret_sync(found.item, value.get(), nullptr, error.out())) fail(KEYCHAIN_NOT_CONFIRMED);
      return;
    }
    Owned<SecretCollection> collection(g.secret_collection_for_alias_sync(
        found.service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, error.out()));
    if (!collection || g.secret_collection_get_locked(collection.get())) fail(KEYCHAIN_NOT_CONFIRMED);
    auto attributes = attributes_of(service, account);
    Owned<SecretItem> created(g.secret_item_create_sync(collection.get(), schema(), attributes.get(), service.c_str(),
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
