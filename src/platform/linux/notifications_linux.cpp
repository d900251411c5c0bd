// Notify on org.freedesktop.Notifications (the session's notification daemon), no actions, the
// daemon's own expiry.
#include "common/errors.hpp"
#include "platform/linux/gio_bus.hpp"
#include "platform/notifications.hpp"

namespace velmora {

void show_notification(const std::string& title, const std::string& body) {
  const gio::Calls& g = gio::lib();
  gio::Connection bus(gio::Bus::session);
  gio::Error error;
  const gchar* no_actions[] = {nullptr};
  // (app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
  GVariant* args = g.g_variant_new("(susss^asa{sv}i)", NOTIFICATION_APP, 0u, "", title.c_str(), body.c_str(),
                                   no_actions, nullptr, -1);
  gio::Variant reply(g.g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify", args, nullptr, G_DBUS_CALL_FLAGS_NONE, gio::CALL_TIMEOUT_MS, nullptr, error.out()));
  if (!reply) throw Failure(FailureKind::io, "notification not shown: " + error.message("no answer"));
}

}  // namespace velmora
