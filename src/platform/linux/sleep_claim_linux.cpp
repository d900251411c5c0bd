// The claim as a logind inhibitor lock: Inhibit("idle:sleep", who, why, "block") on the system bus
// answers a descriptor, and the lock lasts until every copy of it is closed. Only idle sleep is held
// off: the screen may still blank, and the owner can still suspend the machine on purpose.
#include <fcntl.h>
#include <unistd.h>

#include "common/errors.hpp"
#include "platform/linux/gio_bus.hpp"
#include "platform/sleep_claim.hpp"

namespace velmora {

namespace {

class InhibitorLock final : public SleepClaim {
 public:
  explicit InhibitorLock(int fd) : fd_(fd) {}
  ~InhibitorLock() override { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<SleepClaim> take_sleep_claim() {
  const gio::Calls& g = gio::lib();
  gio::Connection bus(gio::Bus::system);
  gio::Error error;
  GUnixFDList* received = nullptr;
  gio::Variant reply(g.g_dbus_connection_call_with_unix_fd_list_sync(
      bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g.g_variant_new("(ssss)", "idle:sleep", SLEEP_CLAIM_WHO, SLEEP_CLAIM_NAME, "block"), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, gio::CALL_TIMEOUT_MS, nullptr, &received, nullptr, error.out()));
  gio::FdList fds(received);
  if (!reply) throw Failure(FailureKind::io, "logind refused the inhibitor lock: " + error.message("no answer"));
  gint index = -1;
  g.g_variant_get(reply.get(), "(h)", &index);
  gint count = 0;
  gint* taken = fds ? g.g_unix_fd_list_steal_fds(fds.get(), &count) : nullptr;
  int fd = -1;
  for (gint i = 0; i < count; ++i) {
    if (i == index) fd = taken[i];
    else ::close(taken[i]);
  }
  g.g_free(taken);
  if (fd < 0) throw Failure(FailureKind::protocol, "logind answered no inhibitor descriptor");
  // Never inherited by a child (a command the service runs would hold the lock past its release).
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::make_unique<InhibitorLock>(fd);
}

}  // namespace velmora
