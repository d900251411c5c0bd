#include <sys/resource.h>
#include <sys/syslimits.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/descriptor_limit.hpp"

namespace velmora {

namespace detail {
extern std::atomic<long> original_soft_limit;
}

long raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  // The kernel refuses a soft limit above OPEN_MAX however high (or unlimited) the hard limit is.
  rlim_t target = std::min<rlim_t>(OPEN_MAX, limit.rlim_max);
  if (limit.rlim_cur < target) {
    rlimit raised = limit;
    raised.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      long expected = -1;
      detail::original_soft_limit.compare_exchange_strong(expected, static_cast<long>(limit.rlim_cur));
      limit = raised;
    }
  }
  return static_cast<long>(limit.rlim_cur);
}

void close_descriptors_from_three(long bound, int keep) noexcept {
  // No call closes a range here: every number below the limit in force when the child was forked.
  for (long fd = 3; fd < bound; ++fd)
    if (fd != keep) ::close(static_cast<int>(fd));
}

}  // namespace velmora
