#include "common/clock.hpp"

#include <time.h>

namespace velmora {

namespace {
double read_clock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
}  // namespace

double monotonic_seconds() {
#if defined(__APPLE__)
  // Keeps counting during sleep, like the boot-time clock below.
  return read_clock(CLOCK_MONOTONIC);
#else
  return read_clock(CLOCK_BOOTTIME);
#endif
}

double wall_seconds() { return read_clock(CLOCK_REALTIME); }

}  // namespace velmora
