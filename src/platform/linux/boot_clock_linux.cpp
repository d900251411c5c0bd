/*
 * Reads CLOCK_BOOTTIME, which unlike CLOCK_MONOTONIC keeps counting while the system is suspended.
 */
#include <time.h>

#include "platform/system.hpp"

namespace velmora {

std::chrono::nanoseconds boot_clock() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace velmora
