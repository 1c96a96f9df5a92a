#pragma once
// The user at the console: the active session of seat0 (sd-login).

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

struct ConsoleUser {
    bool storeOpened = false;         // the session store could be read
    std::optional<std::string> user;  // absent when nobody is at the console
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
};

ConsoleUser consoleUser();

// The active seat0 session, with what a program needs to reach its desktop.
struct ConsoleSession {
    std::string id;
    uid_t uid = 0;
    std::string type;                    // "x11", "wayland", "tty", ...
    std::optional<std::string> display;  // X11 display of the session, when it has one
};

std::optional<ConsoleSession> activeConsoleSession();

}  // namespace platform
