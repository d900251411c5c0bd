#pragma once
// A system-wide claim that keeps the computer from idle sleep while a phone's task runs; display sleep
// stays allowed. macOS: an IOKit power assertion (PreventUserIdleSystemSleep). Linux: a logind
// inhibitor lock ("idle:sleep", mode "block") on the system bus.
#include <memory>
#include <string>

namespace velmora {

// The name the system shows for the claim (the assertion's name, logind's "why").
inline constexpr const char* SLEEP_CLAIM_NAME = "雁屏：手机任务进行中";
inline constexpr const char* SLEEP_CLAIM_WHO = "雁屏";

// Held while it lives: destruction releases the claim. Releasing does not block (logind: closing a
// descriptor; macOS: dropping an assertion).
class SleepClaim {
 public:
  virtual ~SleepClaim() = default;
};

// Takes the claim. Blocking (a system-bus or IOKit call): worker threads only. Throws a Failure whose
// message says why the system refused (no system bus, no logind, a refused call).
std::unique_ptr<SleepClaim> take_sleep_claim();

}  // namespace velmora
