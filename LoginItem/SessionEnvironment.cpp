/*
 * Turns the process into the console user and gives it the variables that lead to that user's
 * desktop. prepareSession() runs the steps in order: find the user, drop to the user's ids, then
 * work out and set the environment. The drop comes first, so the lookups run with the user's own
 * rights, and a failed drop leaves the environment untouched.
 */
#include "LoginItem/SessionEnvironment.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "Platform/SessionDisplay.h"
#include "Platform/Users.h"

namespace sentrel {

namespace fs = std::filesystem;

bool dropToUser(const ConsoleUserRecord& user) {
    if (!user.uid || !user.gid) return false;
    const uid_t uid = *user.uid;
    const gid_t gid = *user.gid;
    // Read before the ids change, since afterwards geteuid() no longer tells how the process
    // started.
    const bool wasRoot = geteuid() == 0;
    // Groups first: once the user id is gone, they can no longer be changed.
    if (wasRoot && user.user) initgroups(user.user->c_str(), gid);
    (void)setgid(gid);
    (void)setuid(uid);
    // A user's own start goes on as that user whatever the calls did.
    if (!wasRoot) return true;
    // The results of the calls above are discarded, so this check of real and effective ids is
    // what proves the drop.
    return geteuid() == uid && getuid() == uid && getegid() == gid && getgid() == gid;
}

std::map<std::string, std::string> sessionEnvironmentFor(
    uid_t uid, const std::optional<platform::ConsoleSession>& session, const SessionRoots& roots) {
    std::map<std::string, std::string> env;
    std::string home;
    if (auto account = platform::accountForUid(uid)) {
        home = account->home;
        if (!home.empty()) env["HOME"] = home;
        env["USER"] = account->name;
        env["LOGNAME"] = account->name;
    }
    const fs::path runtime = roots.runtimeRoot / std::to_string(uid);
    // The folder must be a directory owned by the user before its bus socket is considered. For
    // uid 1000 under the default root, the address becomes unix:path=/run/user/1000/bus.
    if (platform::isOwnedEntry(runtime.string(), uid, S_IFDIR)) {
        env["XDG_RUNTIME_DIR"] = runtime.string();
        if (platform::isOwnedEntry((runtime / "bus").string(), uid, S_IFSOCK))
            env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (runtime / "bus").string();
    }
    // A console session that belongs to somebody else adds no display variables.
    if (session && session->uid == uid) {
        if (session->display && !session->display->empty()) {
            env["DISPLAY"] = *session->display;
            if (auto xauth = platform::findXAuthority(uid, runtime.string(), home))
                env["XAUTHORITY"] = *xauth;
        }
        // XDG_RUNTIME_DIR is set, so the socket's name is enough.
        if (session->type == "wayland" && platform::findWaylandSocket(uid, runtime.string()))
            env["WAYLAND_DISPLAY"] = "wayland-0";
    }
    return env;
}

const char* qtPlatformFor(bool hasX11, bool hasWayland) {
    if (hasX11 && hasWayland) return nullptr;
    // Qt tries the names in order, so offscreen is used when the first plugin cannot start.
    if (hasX11) return "xcb;offscreen";
    if (hasWayland) return "wayland;offscreen";
    return "offscreen";
}

SessionSetup prepareSession() {
    SessionSetup setup;
    const bool wasRoot = geteuid() == 0;
    setup.user = loggedinUser();
    // With no console user, dropped stays false as well, so a caller must look at user to tell the
    // two cases apart.
    if (!setup.user.user) return setup;
    setup.dropped = dropToUser(setup.user);
    if (!setup.dropped) return setup;
    // The uid is present here: dropToUser() returns false without one.
    auto env = sessionEnvironmentFor(*setup.user.uid, platform::activeConsoleSession());
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), wasRoot ? 1 : 0);
    if (wasRoot) {
        // Root's own session variables would point the user's agent at the wrong desktop.
        for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"})
            if (!env.contains(name)) unsetenv(name);
    }
    return setup;
}

}  // namespace sentrel
