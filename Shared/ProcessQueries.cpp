#include "Shared/ProcessQueries.h"

#include <errno.h>
#include <signal.h>

#include <filesystem>

#include "Platform/ConsoleUser.h"
#include "Platform/Processes.h"
#include "Platform/SystemVersion.h"

namespace sentrel {

namespace {

// PATH entries looked at for a program started by a bare name; execvp stops at the first
// that exists.
constexpr std::size_t kMaxPathEntries = 64;

// The file argv[0] names as the process was started: as given when it holds a slash,
// otherwise the first regular file of that name on the process's own PATH.
std::optional<platform::proc::FileIdentity> startedFile(pid_t pid, const std::string& argv0) {
    if (argv0.find('/') != std::string::npos) return platform::proc::fileIdentity(pid, argv0);
    auto path = platform::proc::environmentValue(pid, "PATH");
    if (!path) return std::nullopt;
    std::string_view rest(*path);
    for (std::size_t n = 0; n < kMaxPathEntries; ++n) {
        const std::size_t colon = rest.find(':');
        std::string folder(rest.substr(0, colon));
        // An empty entry is the working folder.
        if (auto found =
                platform::proc::fileIdentity(pid, folder.empty() ? argv0 : folder + "/" + argv0))
            return found;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

// The name the program was started by, when that is a link to the very file it runs (so
// "arecord" rather than "aplay"). argv[0] is the process's own word: it counts only when it
// leads to the same device and inode as the executable link.
std::optional<std::string> startedName(pid_t pid) {
    auto argv0 = platform::proc::argumentZero(pid);
    if (!argv0 || argv0->size() >= 4096) return std::nullopt;
    const std::string name = std::filesystem::path(*argv0).filename().string();
    if (name.empty()) return std::nullopt;
    auto running = platform::proc::executableIdentity(pid);
    if (!running) return std::nullopt;
    auto started = startedFile(pid, *argv0);
    if (!started || !(*started == *running)) return std::nullopt;
    return name;
}

}  // namespace

std::optional<std::string> getProcessPath(pid_t pid) {
    // Only the executable link: the argument area holds whatever the process put there, and a
    // path from it could pass for an allowed program.
    if (auto path = platform::proc::executablePath(pid); path && !path->empty()) return path;
    return std::nullopt;
}

std::string getProcessName(pid_t pid) {
    auto path = getProcessPath(pid);
    if (!path || path->empty()) {
        // Not readable from here (another user's, or a process that made itself
        // non-dumpable): the kernel's name, marked as one we could not check.
        if (auto comm = platform::proc::kernelName(pid)) return *comm + kUnverifiedSuffix;
        return kUnknownName;
    }
    if (auto bundle = findAppBundle(*path)) {
        if (auto name = bundle->infoString("CFBundleName")) return *name;
    }
    if (auto name = startedName(pid)) return *name;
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
