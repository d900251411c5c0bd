#pragma once
// D-Bus calls through GIO's GDBus, loaded at first use as libsecret is: the service's other work and
// every command word never map GLib. Each use opens a private connection to the bus and closes it
// again, so a bus that went away or restarted costs nothing later, and no shared connection can end
// the process when its bus closes.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <memory>
#include <string>

#include "platform/shared_library.hpp"

namespace velmora::gio {

#define VELMORA_GIO_CALLS(X)                                                                            \
  X(g_dbus_connection_new_for_address_sync) X(g_dbus_connection_call_sync)                             \
  X(g_dbus_connection_call_with_unix_fd_list_sync) X(g_dbus_connection_close_sync) X(g_variant_new)    \
  X(g_variant_get) X(g_variant_unref) X(g_unix_fd_list_steal_fds) X(g_object_unref) X(g_error_free)    \
  X(g_free)

VELMORA_LIBRARY_CALLS(Calls, "libgio-2.0.so.0", "GIO", VELMORA_GIO_CALLS);

// The table; Failure(FailureKind::library) when GIO is missing.
const Calls& lib();

// A GError filled by a call; its message, or `fallback`.
struct Error {
  GError* error = nullptr;
  ~Error();
  GError** out() { return &error; }
  std::string message(const char* fallback) const;
};

struct Unref {
  void operator()(GVariant* v) const { lib().g_variant_unref(v); }
  void operator()(GUnixFDList* l) const { lib().g_object_unref(l); }
};
using Variant = std::unique_ptr<GVariant, Unref>;
using FdList = std::unique_ptr<GUnixFDList, Unref>;

enum class Bus { system, session };

// A private, authenticated connection to the bus; closed (bounded by GIO) when it goes. The system
// bus is DBUS_SYSTEM_BUS_ADDRESS or the standard socket; the session bus DBUS_SESSION_BUS_ADDRESS or
// $XDG_RUNTIME_DIR/bus, never an auto-launched one. Throws Failure(FailureKind::io) saying why not.
class Connection {
 public:
  explicit Connection(Bus bus);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  GDBusConnection* get() const { return connection_; }

 private:
  GDBusConnection* connection_ = nullptr;
};

// The longest a call waits for its answer.
inline constexpr int CALL_TIMEOUT_MS = 5000;

}  // namespace velmora::gio
