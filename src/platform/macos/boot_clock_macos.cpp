#include <mach/mach_time.h>

#include "platform/system.hpp"

namespace velmora {

std::chrono::nanoseconds boot_clock() {
  static const mach_timebase_info_data_t base = [] {
    mach_timebase_info_data_t b{};
    mach_timebase_info(&b);
    return b;
  }();
  // In 128 bits: ticks times the numerator outgrow 64 bits after a few months of uptime.
  unsigned __int128 ticks = mach_continuous_time();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ticks * base.numer / base.denom));
}

}  // namespace velmora
