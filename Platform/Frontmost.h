#pragma once
// The process id of the frontmost application: the X11 active window's _NET_WM_PID.

#include <sys/types.h>

#include <optional>
#include <string>

namespace platform {

struct DisplayAccess {
    std::string display;                     // e.g. ":0"
    std::optional<std::string> xauthority;   // authority file for that display
};

// 0 when no display is reachable or no window is active. Without an explicit display, the
// process's own DISPLAY is used.
pid_t frontmostProcess(const std::optional<DisplayAccess>& access = std::nullopt);

}  // namespace platform
