// The claim as an IOKit power assertion of type PreventUserIdleSystemSleep: the machine does not
// idle-sleep while it is held, the display still may. Named for the product, so Activity Monitor and
// `pmset -g assertions` say who holds it.
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/pwr_mgt/IOPMLib.h>

#include <string>

#include "common/errors.hpp"
#include "platform/sleep_claim.hpp"

namespace velmora {

namespace {

class PowerAssertion final : public SleepClaim {
 public:
  explicit PowerAssertion(IOPMAssertionID id) : id_(id) {}
  ~PowerAssertion() override { IOPMAssertionRelease(id_); }

 private:
  IOPMAssertionID id_;
};

}  // namespace

std::unique_ptr<SleepClaim> take_sleep_claim() {
  CFStringRef name = CFStringCreateWithCString(kCFAllocatorDefault, SLEEP_CLAIM_NAME, kCFStringEncodingUTF8);
  if (!name) throw Failure(FailureKind::io, "power assertion name not made");
  IOPMAssertionID id = kIOPMNullAssertionID;
  IOReturn result =
      IOPMAssertionCreateWithName(kIOPMAssertPreventUserIdleSystemSleep, kIOPMAssertionLevelOn, name, &id);
  CFRelease(name);
  if (result != kIOReturnSuccess)
    throw Failure(FailureKind::io, "power assertion refused (IOReturn " + std::to_string(result) + ")");
  return std::make_unique<PowerAssertion>(id);
}

}  // namespace velmora
