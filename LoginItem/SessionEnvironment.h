#pragma once
// Taking on the console user before the GUI starts: the agent may be started as root (the
// installer does), and must then become that user and find the user's desktop session on its
// own, so its tray, alerts and windows reach that desktop.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "Platform/ConsoleUser.h"
#include "Shared/ProcessQueries.h"

namespace sentrel {

// Supplementary groups (only possible while still root), then the group id, then the user
// id. False only when a root process is not fully the user afterwards: it must not go on
// acting for the user. A process that was not root goes on as itself, whatever the calls did.
bool dropToUser(const ConsoleUserRecord& user);

struct SessionRoots {
    std::filesystem::path runtimeRoot = "/run/user";
};

// The variables that reach the user's desktop session: HOME, USER, LOGNAME, XDG_RUNTIME_DIR,
// DBUS_SESSION_BUS_ADDRESS, and DISPLAY, XAUTHORITY or WAYLAND_DISPLAY where the user's seat0
// session has them. Only what exists is named.
std::map<std::string, std::string> sessionEnvironmentFor(
    uid_t uid, const std::optional<platform::ConsoleSession>& session,
    const SessionRoots& roots = {});

// The platform the GUI starts on, given which kinds of display the session has: the one it
// has, or (without any) none to draw on. A display that cannot be reached, or a toolkit
// plugin that is missing, falls back to no screen instead of ending the agent, whose alerts
// reach the desktop over the session bus anyway. With both kinds the toolkit chooses
// (nullptr).
const char* qtPlatformFor(bool hasX11, bool hasWayland);

// What main() found before the GUI starts.
struct SessionSetup {
    ConsoleUserRecord user;
    bool dropped = false;  // false: a root start could not become the user
};

// Runs before any other thread and before Qt: looks up the console user, drops to it, and,
// when the process was root, sets the session's variables (overwriting root's own). A user
// start only fills in what its environment lacks.
SessionSetup prepareSession();

}  // namespace sentrel
