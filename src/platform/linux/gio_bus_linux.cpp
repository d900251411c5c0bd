#include "platform/linux/gio_bus.hpp"

#include <cstdlib>
#include <filesystem>

#include "common/errors.hpp"

namespace velmora::gio {

const Calls& lib() { return first_use<Calls>(); }

Error::~Error() {
  if (error) lib().g_error_free(error);
}

std::string Error::message(const char* fallback) const {
  return error && error->message ? std::string(error->message) : std::string(fallback);
}

namespace {

std::string bus_address(Bus bus) {
  if (bus == Bus::system) {
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return address && *address ? address : "unix:path=/var/run/dbus/system_bus_socket";
  }
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return address;
  // GIO would otherwise try to launch a bus through X11: never from a background service.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  if (runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec))
    return std::string("unix:path=") + runtime + "/bus";
  throw Failure(FailureKind::io, "no session bus");
}

}  // namespace

Connection::Connection(Bus bus) {
  std::string address = bus_address(bus);
  Error error;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  connection_ = lib().g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, error.out());
  if (!connection_)
    throw Failure(FailureKind::io, (bus == Bus::system ? "system bus unavailable: " : "session bus unavailable: ") +
                                       error.message("cannot connect"));
}

Connection::~Connection() {
  lib().g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  lib().g_object_unref(connection_);
}

}  // namespace velmora::gio
