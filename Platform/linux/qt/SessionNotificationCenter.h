#pragma once
// Picks the notification centre for this session: the desktop's notification server when the
// session bus has one, otherwise the terminal the agent was started from.

#include <memory>

#include "Platform/UserNotifications.h"

namespace platform::notifications {

// Call on the main thread, with the Qt application running. inFd and outFd are the terminal
// used when no notification server is reachable (standard input and output by default).
std::shared_ptr<UserNotificationCenter> makeSessionNotificationCenter(int inFd = 0, int outFd = 1);

}  // namespace platform::notifications
