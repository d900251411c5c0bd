/*
 * Tells whether addresses or routes changed, through a routing netlink socket. open_network_watch
 * subscribes to the kernel's notices and hands the non-blocking descriptor to the caller, who has
 * to close it. drain_network_watch then empties the queue of that descriptor and folds everything
 * found into a single yes or no.
 */
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "common/errors.hpp"
#include "platform/network_changes.hpp"

namespace velmora {

int open_network_watch() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) throw_errno("socket", errno);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    throw_errno("bind", e);
  }
  return fd;
}

bool drain_network_watch(int fd) {
  bool changed = false;
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {  // the kernel dropped messages: something changed
        changed = true;
        continue;
      }
      return changed;  // EAGAIN: nothing more queued
    }
    if (n == 0) return changed;
    // NLMSG_OK and NLMSG_NEXT mix signed and unsigned lengths; the same walk, spelled out.
    std::size_t at = 0, size = static_cast<std::size_t>(n);
    while (size - at >= sizeof(nlmsghdr)) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buffer + at);
      // A length below the header's own size could keep the walk from moving on, and one past the
      // received bytes would lead outside them; either ends this datagram.
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > size - at) break;
      switch (h->nlmsg_type) {
        case RTM_NEWADDR:
        case RTM_DELADDR:
        case RTM_NEWROUTE:
        case RTM_DELROUTE:
          changed = true;
          break;
        default:
          break;
      }
      // Messages start on 4-byte boundaries, so a length of 29 moves on by 32. The padding can
      // carry `at` past the end, where `size - at` would wrap to a huge unsigned number; hence the
      // check that follows.
      at += NLMSG_ALIGN(h->nlmsg_len);
      if (at > size) break;
    }
  }
}

}  // namespace velmora
