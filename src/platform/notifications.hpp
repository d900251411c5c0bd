#pragma once
// Desktop notifications for the owner at the computer. Linux: org.freedesktop.Notifications on the
// session bus; macOS: osascript's `display notification`.
#include <string>

namespace velmora {

// The application the notifications come from.
inline constexpr const char* NOTIFICATION_APP = "雁屏";

// Shows one notification. Blocking and bounded (a few seconds): worker threads only. Throws a Failure
// when no notification service answers; callers never let that fail what they were doing.
void show_notification(const std::string& title, const std::string& body);

}  // namespace velmora
