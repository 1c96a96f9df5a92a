#include "SentrelXPC/DaemonLookup.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "Platform/Processes.h"

namespace sentrel {

namespace {

std::string leafName(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

// True when `name`, beside the executable's link path, is itself a link to that executable:
// the process runs as another daemon that shares the executable.
bool runsAsAlias(const std::string& folder, const std::string& name, const std::string& resolved) {
    if (name.empty()) return false;
    const std::string alias = folder + "/" + name;
    struct stat info {};
    if (::lstat(alias.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return false;
    char target[PATH_MAX];
    return ::realpath(alias.c_str(), target) && resolved == target;
}

}  // namespace

pid_t findDaemonProcess(const std::string& path, uid_t user) {
    struct stat info {};
    if (path.empty() || ::lstat(path.c_str(), &info) != 0) return 0;
    const bool isLink = S_ISLNK(info.st_mode);
    char resolvedBuffer[PATH_MAX];
    if (!::realpath(path.c_str(), resolvedBuffer)) return 0;
    const std::string resolved = resolvedBuffer;
    const std::string name = leafName(path);
    const std::string folder = std::filesystem::path(path).parent_path().string();

    pid_t byNameOtherUser = 0;
    pid_t byPathOnly = 0;
    for (pid_t pid : platform::proc::listProcesses()) {
        std::optional<std::string> exe = platform::proc::executablePath(pid);
        if (!exe || *exe != resolved) continue;
        std::optional<std::string> argv0 = platform::proc::argumentZero(pid);
        const bool named = argv0 && leafName(*argv0) == name;
        if (named) {
            if (platform::proc::effectiveUid(pid) == user) return pid;
            if (!byNameOtherUser) byNameOtherUser = pid;
        } else if (!byPathOnly && *exe == path &&
                   !(argv0 && runsAsAlias(folder, leafName(*argv0), resolved))) {
            byPathOnly = pid;
        }
    }
    if (byNameOtherUser) return byNameOtherUser;
    return isLink ? 0 : byPathOnly;
}

}  // namespace sentrel
