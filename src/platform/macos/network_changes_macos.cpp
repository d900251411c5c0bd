#include <fcntl.h>
#include <net/route.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "common/errors.hpp"
#include "platform/network_changes.hpp"

namespace velmora {

int open_network_watch() {
  int fd = ::socket(PF_ROUTE, SOCK_RAW, AF_UNSPEC);
  if (fd < 0) throw_errno("socket", errno);
  int off = 0;  // our own routing requests (none today) are not changes
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_USELOOPBACK, &off, sizeof off) != 0) {
    int e = errno;
    ::close(fd);
    throw_errno("socket", e);
  }
  return fd;
}

bool drain_network_watch(int fd) {
  bool changed = false;
  alignas(rt_msghdr) char buffer[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        changed = true;
        continue;
      }
      return changed;
    }
    if (n == 0) return changed;
    // One message per read on a routing socket; its header is common to every type.
    if (static_cast<std::size_t>(n) < offsetof(rt_msghdr, rtm_flags) + sizeof(int)) continue;
    const auto* m = reinterpret_cast<const rt_msghdr*>(buffer);
    switch (m->rtm_type) {
      case RTM_NEWADDR:
      case RTM_DELADDR:
      case RTM_IFINFO:
        changed = true;
        break;
      case RTM_ADD:
      case RTM_DELETE:
      case RTM_CHANGE:
        // Host routes cloned for single destinations and link-layer entries come and go with traffic.
        if (!(m->rtm_flags & (RTF_WASCLONED | RTF_LLINFO))) changed = true;
        break;
      default:
        break;
    }
  }
}

}  // namespace velmora
