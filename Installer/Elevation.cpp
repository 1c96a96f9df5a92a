#include "Installer/Elevation.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Platform/ConsoleUser.h"
#include "Platform/SessionDisplay.h"
#include "Platform/Task.h"
#include "Platform/Users.h"
#include "Shared/Format.h"
#include "Shared/Logging.h"

namespace sentrel::installer {

namespace {

// pkexec's own statuses: the prompt was dismissed, or the caller is not authorised.
constexpr int kPromptDismissed = 126;
constexpr int kNotAuthorized = 127;

std::optional<std::string> firstArgument(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string first;
    if (!std::getline(in, first, '\0')) return std::nullopt;
    return first;
}

// The tool must be the system's set-user-id root program, not something in its place.
int checkTool(const std::string& tool) {
    struct stat st;
    if (::stat(tool.c_str(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || !(st.st_mode & S_ISUID) ||
        (st.st_mode & (S_IWGRP | S_IWOTH))) {
        return EPERM;
    }
    return 0;
}

}  // namespace

std::optional<std::string> runningImage() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path.string();
}

bool spawnAsRoot(const std::string& executable, const std::string& tool) {
    if (int status = checkTool(tool); status != 0) {
        logMsg(LOG_ERR, sformat("AuthorizationCreate() failed with %d", status));
        return false;
    }

    platform::SpawnOptions options;
    options.reap = false;
    auto child = platform::spawnProgram(tool, {executable}, options);
    if (!child.launched) {
        logMsg(LOG_ERR,
               sformat("AuthorizationExecuteWithPrivileges() failed with %d", child.error));
        return false;
    }
    // pkexec replaces itself with the program once the administrator has agreed: the child
    // then shows the program's own argument vector. The prompt may take as long as the user.
    while (true) {
        int status = 0;
        pid_t done = ::waitpid(child.pid, &status, WNOHANG);
        if (done == child.pid) {
            int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            if (code == kPromptDismissed || code == kNotAuthorized) {
                logMsg(LOG_ERR,
                       sformat("AuthorizationExecuteWithPrivileges() failed with %d", code));
                return false;
            }
            return true;  // it ran as root and has already ended
        }
        if (done < 0 && errno != EINTR) {
            logMsg(LOG_ERR, sformat("AuthorizationExecuteWithPrivileges() failed with %d", errno));
            return false;
        }
        if (firstArgument(child.pid) == executable) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void adoptCallerDisplay(const std::string& runtimeRoot) {
    if (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY")) return;
    const char* caller = std::getenv("PKEXEC_UID");
    if (!caller) return;
    char* end = nullptr;
    unsigned long uid = std::strtoul(caller, &end, 10);
    if (!end || *end != '\0') return;
    auto session = platform::activeConsoleSession();
    if (!session || session->uid != uid) return;
    const std::string runtime = runtimeRoot + "/" + std::to_string(uid);
    if (session->display && !session->display->empty()) {
        ::setenv("DISPLAY", session->display->c_str(), 1);
        auto account = platform::accountForUid(session->uid);
        if (auto xauth =
                platform::findXAuthority(session->uid, runtime, account ? account->home : ""))
            ::setenv("XAUTHORITY", xauth->c_str(), 1);
        return;
    }
    // A Wayland session names no X display: its compositor's socket, by its whole path, as
    // root's own runtime folder is not the user's.
    if (session->type != "wayland") return;
    if (auto socket = platform::findWaylandSocket(session->uid, runtime))
        ::setenv("WAYLAND_DISPLAY", socket->c_str(), 1);
}

}  // namespace sentrel::installer
