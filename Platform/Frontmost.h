#pragma once
// The process id of the frontmost application: the X11 active window's _NET_WM_PID. In the
// library sentrel_platform_x11 (libX11, libXau), which only the frontmost helper links: the
// service asks that helper, run as the console user, and never speaks X11 itself.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "Platform/ConsoleUser.h"

namespace platform {

struct DisplayAccess {
    std::string display;                    // e.g. ":0"
    std::optional<std::string> xauthority;  // authority file for that display
    // The user whose file it is: read with that user's file rights, and only a file of theirs.
    std::optional<uid_t> owner;
};

// The console session's display with its user's authority file (none found: no cookie), for
// a privileged caller that takes nothing from its own environment. None without a display.
std::optional<DisplayAccess> sessionDisplayAccess(const ConsoleSession& session,
                                                  const std::string& runtimeRoot = "/run/user");

// 0 when no display is reachable or no window is active. Without an explicit display, the
// process's own DISPLAY is used.
pid_t frontmostProcess(const std::optional<DisplayAccess>& access = std::nullopt);

// The MIT-MAGIC-COOKIE-1 for the display (":0", "unix:1.0", ...) from the file, best match
// first (this host, any host, another local host); empty when there is none or the file
// cannot be read. With an owner, the file is opened with that user's file rights, and only
// a regular file of theirs is read. A link is never followed; the size is capped.
std::vector<char> readXAuthorityCookie(const std::string& file, const std::string& display,
                                       std::optional<uid_t> owner = std::nullopt);

}  // namespace platform
