#include "Shared/ProcessQueries.h"

#include <errno.h>
#include <signal.h>

#include <filesystem>

#include "Platform/ConsoleUser.h"
#include "Platform/Processes.h"
#include "Platform/SystemVersion.h"

namespace sentrel {

std::optional<std::string> getProcessPath(pid_t pid) {
    if (auto path = platform::proc::executablePath(pid); path && !path->empty()) return path;
    // The executable link is unreadable (another user's process seen by a non-root caller):
    // fall back to the argument area, as the path of last resort.
    if (auto first = platform::proc::argumentZero(pid); first && !first->empty()) return first;
    return std::nullopt;
}

std::string getProcessName(pid_t pid) {
    auto path = getProcessPath(pid);
    if (!path || path->empty()) return kUnknownName;
    if (auto bundle = findAppBundle(*path)) {
        if (auto name = bundle->infoString("CFBundleName")) return *name;
    }
    return std::filesystem::path(*path).filename().string();
}

std::optional<platform::Bundle> findAppBundle(const std::string& path) {
    std::filesystem::path current(path);
    while (true) {
        if (auto bundle = platform::Bundle::open(current)) {
            auto executable = bundle->executablePath();
            if (executable && executable->string() == path) return bundle;
        }
        std::filesystem::path parent = current.parent_path();
        // The root itself is never tried; a path that no longer shrinks ends the walk too.
        if (parent.empty() || parent == "/" || parent == current) return std::nullopt;
        current = std::move(parent);
    }
}

pid_t findProcess(const std::string& path) {
    for (pid_t pid : platform::proc::listProcesses()) {
        if (pid == 0) continue;
        auto candidate = getProcessPath(pid);
        if (candidate && !candidate->empty() && *candidate == path) return pid;
    }
    return 0;
}

pid_t getProcessID(const std::string& name, uid_t uid) {
    for (pid_t pid : platform::proc::listProcesses()) {
        if (pid == 0) continue;
        if (getProcessName(pid) != name) continue;
        auto effective = platform::proc::effectiveUid(pid);
        if (effective && *effective == uid) return pid;
    }
    return -1;
}

bool isProcessAlive(pid_t pid) {
    // kill() with 0 or a negative id addresses groups, not one process.
    if (pid <= 0) return false;
    if (::kill(pid, 0) == 0) return true;
    return errno != ESRCH;
}

ConsoleUserRecord loggedinUser() {
    ConsoleUserRecord record;
    platform::ConsoleUser console = platform::consoleUser();
    if (!console.storeOpened) return record;
    record.user = console.user;
    record.uid = console.uid;
    record.gid = console.gid;
    return record;
}

std::optional<OSVersionRecord> getOSVersion() {
    auto version = platform::systemVersion();
    if (!version) return std::nullopt;
    return OSVersionRecord{version->major, version->minor};
}

std::string operatingSystemVersionString() {
    auto version = platform::systemVersion();
    return version ? version->text : std::string("unknown");
}

std::optional<std::string> getAppVersion() {
    const auto& bundle = platform::Bundle::main();
    if (!bundle) return std::nullopt;
    return bundle->infoString("CFBundleVersion");
}

}  // namespace sentrel
