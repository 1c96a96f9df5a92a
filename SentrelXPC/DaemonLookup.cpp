/*
 * Finds the process that serves as the daemon at a path, and tells whether a given id still does.
 * Both questions first describe the path as it is on disk, then judge a process by its executable
 * and argument zero. The search narrows the processes down by a table of executables, read afresh
 * or shared through the thread's current scope, and reads each remaining process again before
 * accepting it.
 */
#include "SentrelXPC/DaemonLookup.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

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

// What a process of the daemon at `path` looks like.
struct DaemonShape {
    std::string path, resolved, name, folder;
    bool isLink = false;
};

// Gives nullopt for an empty or missing path and for a link that leads nowhere. lstat looks at the
// path itself, so isLink is false when only a parent folder is a link.
std::optional<DaemonShape> shapeOf(const std::string& path) {
    struct stat info {};
    if (path.empty() || ::lstat(path.c_str(), &info) != 0) return std::nullopt;
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return std::nullopt;
    return DaemonShape{path, resolved, leafName(path),
                       std::filesystem::path(path).parent_path().string(), S_ISLNK(info.st_mode)};
}

enum class Match { None, ByName, ByPathOnly };

Match matchOf(pid_t pid, const DaemonShape& daemon) {
    std::optional<std::string> exe = platform::proc::executablePath(pid);
    if (!exe || *exe != daemon.resolved) return Match::None;
    std::optional<std::string> argv0 = platform::proc::argumentZero(pid);
    if (argv0 && leafName(*argv0) == daemon.name) return Match::ByName;
    // Say b is a link to a in the same folder. A process named b is then ByName for b and None for
    // a; one named x is ByPathOnly for a and None for b, because a link never matches by path
    // alone.
    if (!daemon.isLink && *exe == daemon.path &&
        !(argv0 && runsAsAlias(daemon.folder, leafName(*argv0), daemon.resolved)))
        return Match::ByPathOnly;
    return Match::None;
}

// The innermost scope on this thread. Scopes nest through outer_, so they must end in reverse
// order on the thread that made them; an inner one makes its own reading.
thread_local DaemonSearchScope* tScope = nullptr;

std::vector<std::pair<pid_t, std::string>> readExecutables() {
    std::vector<std::pair<pid_t, std::string>> table;
    for (pid_t pid : platform::proc::listProcesses())
        if (std::optional<std::string> exe = platform::proc::executablePath(pid))
            table.emplace_back(pid, std::move(*exe));
    return table;
}

}  // namespace

DaemonSearchScope::DaemonSearchScope() : outer_(tScope) {
    tScope = this;
}

DaemonSearchScope::~DaemonSearchScope() {
    tScope = outer_;
}

// The scope's reading, made at its first search. A process it names is checked again as it
// runs now, so an id whose process has gone or changed is never returned.
const std::vector<std::pair<pid_t, std::string>>& scopedExecutables() {
    // Needs a live scope on this thread, as the pointer is used without a test.
    DaemonSearchScope* scope = tScope;
    if (!scope->read_) {
        scope->table_ = readExecutables();
        scope->read_ = true;
    }
    return scope->table_;
}

pid_t findDaemonProcess(const std::string& path, uid_t user) {
    const std::optional<DaemonShape> daemon = shapeOf(path);
    if (!daemon) return 0;
    pid_t byNameOtherUser = 0;
    pid_t byPathOnly = 0;
    // Inside a scope this stays empty and the process table is not read for it.
    const std::vector<std::pair<pid_t, std::string>> fresh =
        tScope ? std::vector<std::pair<pid_t, std::string>>{} : readExecutables();
    for (const auto& [pid, exe] : tScope ? scopedExecutables() : fresh) {
        if (exe != daemon->resolved) continue;
        const Match match = matchOf(pid, *daemon);
        if (match == Match::ByName) {
            // The user's own process under the daemon's name ends the search at once. Otherwise
            // the first one by name of another user wins over the first by path only, whichever
            // came earlier in the table.
            if (platform::proc::effectiveUid(pid) == user) return pid;
            if (!byNameOtherUser) byNameOtherUser = pid;
        } else if (match == Match::ByPathOnly && !byPathOnly) {
            byPathOnly = pid;
        }
    }
    return byNameOtherUser ? byNameOtherUser : byPathOnly;
}

bool isDaemonProcess(pid_t pid, const std::string& path) {
    if (pid <= 0) return false;
    const std::optional<DaemonShape> daemon = shapeOf(path);
    return daemon && matchOf(pid, *daemon) != Match::None;
}

}  // namespace sentrel
