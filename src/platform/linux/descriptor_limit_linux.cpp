#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "platform/descriptor_limit.hpp"

namespace velmora {

namespace detail {
extern std::atomic<long> original_soft_limit;
}

long raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      long expected = -1;
      detail::original_soft_limit.compare_exchange_strong(expected, static_cast<long>(limit.rlim_cur));
      limit = raised;
    }
  }
  return static_cast<long>(limit.rlim_cur);
}

void close_descriptors_from_three(long bound, int keep) noexcept {
  auto close_range_of = [bound](unsigned first, unsigned last) {
#if defined(SYS_close_range)
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
#endif
    for (long fd = first; fd <= static_cast<long>(last) && fd < bound; ++fd) ::close(static_cast<int>(fd));
  };
  if (keep >= 3) {
    if (keep > 3) close_range_of(3, static_cast<unsigned>(keep - 1));
    close_range_of(static_cast<unsigned>(keep + 1), ~0U);
  } else {
    close_range_of(3, ~0U);
  }
}

}  // namespace velmora
