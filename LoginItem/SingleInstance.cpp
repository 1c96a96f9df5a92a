/*
 * Lets one agent per user run by holding an exclusive lock on a file in the user's runtime folder.
 * The lock belongs to the open descriptor handed back in the result, so it lasts until that is
 * closed or the process ends. A leftover file therefore does not block a new start.
 */
#include "LoginItem/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace sentrel {

using platform::UniqueFd;

SingleInstance SingleInstance::acquire(const std::filesystem::path& runtimeDir,
                                       std::chrono::milliseconds patience) {
    // Another user who could write the folder could hold our lock and keep the agent away.
    UniqueFd dir(::open(runtimeDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Examining the open descriptor, and opening the lock relative to it, keeps both steps on the
    // same folder even if the path is changed meanwhile.
    struct stat st {};
    if (!dir || ::fstat(dir.get(), &st) != 0)
        return {Outcome::Unavailable, UniqueFd(),
                runtimeDir.string() + ": " + std::strerror(errno)};
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)))
        return {Outcome::Unavailable, UniqueFd(),
                runtimeDir.string() + ": not a private folder of this user"};

    UniqueFd lock(::openat(dir.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock)
        return {Outcome::Unavailable, UniqueFd(),
                (runtimeDir / kLockName).string() + ": " + std::strerror(errno)};
    const auto giveUp = std::chrono::steady_clock::now() + patience;
    while (true) {
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0)
            return {Outcome::Acquired, std::move(lock), {}};
        if (errno != EWOULDBLOCK) break;
        // Checked after an attempt, so zero patience still tries once; 120 ms gives tries at about
        // 0, 50, 100 and 150 ms.
        if (std::chrono::steady_clock::now() >= giveUp)
            return {Outcome::AlreadyRunning, UniqueFd(), {}};
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {Outcome::Unavailable, UniqueFd(),
            (runtimeDir / kLockName).string() + ": " + std::strerror(errno)};
}

std::filesystem::path SingleInstance::runtimeDirForCurrentUser() {
    // An unset, empty or relative value falls through to the standard folder.
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir == '/') return dir;
    return std::filesystem::path("/run/user") / std::to_string(::geteuid());
}

}  // namespace sentrel
