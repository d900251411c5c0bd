#include <sys/resource.h>
#include <sys/syslimits.h>

#include <algorithm>

#include "platform/descriptor_limit.hpp"

namespace velmora {

long raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  // The kernel refuses a soft limit above OPEN_MAX however high (or unlimited) the hard limit is.
  rlim_t target = std::min<rlim_t>(OPEN_MAX, limit.rlim_max);
  if (limit.rlim_cur < target) {
    rlimit raised = limit;
    raised.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<long>(limit.rlim_cur);
}

}  // namespace velmora
