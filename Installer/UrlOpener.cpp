/*
 * Checks an address, builds the command that opens it and spawns that command. openURL gets
 * program, arguments and environment from openURLCommand, which first refuses other schemes and
 * then goes by the effective user id: an ordinary user runs the launcher directly, root goes
 * through the user switcher with the console user's ids and a newly built environment. A refusal
 * comes back as a reason, which openURL logs.
 */
#include "Installer/UrlOpener.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "Platform/Task.h"
#include "Platform/Users.h"
#include "Shared/Format.h"
#include "Shared/Logging.h"
#include "Shared/ProcessQueries.h"

namespace sentrel::installer {

bool isWebAddress(const std::string& url) {
    return url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
}

std::vector<std::string> openCommand(const std::string& url, bool asRoot, unsigned uid,
                                     unsigned gid) {
    if (!asRoot) return {kUrlLauncher, url};
    // For uid 1000 the first option is "--reuid=1000". "--" ends the switcher's options, so what
    // follows is the program to run and its argument.
    return {kUserSwitcher,
            sformat("--reuid=%d", uid),
            sformat("--regid=%d", gid),
            "--init-groups",
            "--",
            kUrlLauncher,
            url};
}

std::optional<PreparedCommand> openURLCommand(const std::string& url, std::string& whyNot) {
    if (!isWebAddress(url)) {
        whyNot = sformat("refusing to open %@: not a web address", url);
        return std::nullopt;
    }
    if (::geteuid() != 0) {
        auto command = openCommand(url, false, 0, 0);
        return PreparedCommand{command.front(), {command.begin() + 1, command.end()}, std::nullopt};
    }
    auto user = loggedinUser();
    auto account = user.uid ? platform::accountForUid(*user.uid) : std::nullopt;
    if (!user.user || !account) {
        whyNot = sformat("failed to open %@: nobody at the console", url);
        return std::nullopt;
    }
    auto command = openCommand(url, true, account->uid, account->gid);
    // Only what reaches the user's desktop, none of root's own environment.
    std::vector<std::string> env{
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "HOME=" + account->home,
        "USER=" + account->name,
        "LOGNAME=" + account->name,
        sformat("XDG_RUNTIME_DIR=/run/user/%d", account->uid),
        sformat("DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/%d/bus", account->uid)};
    // Unset variables are left out rather than passed on empty.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"}) {
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    return PreparedCommand{command.front(), {command.begin() + 1, command.end()}, std::move(env)};
}

bool openURL(const std::string& url) {
    std::string whyNot;
    auto command = openURLCommand(url, whyNot);
    if (!command) {
        logMsg(LOG_ERR, whyNot);
        return false;
    }
    platform::SpawnOptions options;
    options.detach = true;
    options.discardOutput = true;
    options.environment = command->environment;
    auto result = platform::spawnProgram(command->program, command->arguments, options);
    // This tells only whether the program started, not whether a page appeared.
    if (!result.launched) {
        logMsg(LOG_ERR, sformat("failed to open %@ (%@)", url, std::strerror(result.error)));
        return false;
    }
    return true;
}

}  // namespace sentrel::installer
