/*
 * Finds a user's Wayland socket and X authority file by looking at known places in the runtime and
 * home folders. Both searches accept a path only through isOwnedEntry, which checks existence,
 * type and owner together, and both answer nullopt when nothing fits.
 */
#include "Platform/SessionDisplay.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "Platform/UniqueDir.h"

namespace platform {

bool isOwnedEntry(const std::string& path, uid_t uid, mode_t type) {
    // lstat looks at a symbolic link itself, so a link fails the type check even when its target
    // would pass.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type && st.st_uid == uid;
}

std::optional<std::string> findWaylandSocket(uid_t uid, const std::string& runtime) {
    const std::string socket = runtime + "/wayland-0";
    if (isOwnedEntry(socket, uid, S_IFSOCK)) return socket;
    return std::nullopt;
}

std::optional<std::string> findXAuthority(uid_t uid, const std::string& runtime,
                                          const std::string& home) {
    std::vector<std::string> candidates;
    if (!runtime.empty() && isOwnedEntry(runtime, uid, S_IFDIR)) {
        struct stat folder {};
        if (::lstat((runtime + "/gdm").c_str(), &folder) == 0 && S_ISDIR(folder.st_mode))
            candidates.push_back(runtime + "/gdm/Xauthority");
        if (UniqueDir dir = openDirectory(runtime.c_str())) {
            while (dirent* entry = ::readdir(dir.get())) {
                const std::string name = entry->d_name;
                if (name.starts_with("xauth_") || name.starts_with(".mutter-Xwaylandauth."))
                    candidates.push_back(runtime + "/" + name);
            }
        }
    }
    if (!home.empty()) candidates.push_back(home + "/.Xauthority");
    // Order decides: files in the runtime folder come before .Xauthority in the home folder, and
    // the first regular file owned by uid wins.
    for (const auto& path : candidates)
        if (isOwnedEntry(path, uid, S_IFREG)) return path;
    return std::nullopt;
}

}  // namespace platform
