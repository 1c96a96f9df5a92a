/*
 * Runs the media-graph helper once as a child process and turns what it prints into a GraphReport.
 * The user's ids go to the helper as arguments and the runtime folder as its environment;
 * consoleMediaGraphUser builds such a user for whoever is at the console. A run that goes wrong
 * ends in nullopt with an error text for that case, and the output is parsed only after an exit
 * with status 0.
 */
#include "Platform/linux/MediaGraphQuery.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/ConsoleUser.h"
#include "Platform/Task.h"
#include "Platform/UniqueFd.h"
#include "Platform/Users.h"

namespace platform::media {

namespace {

// Takes a raw wait status, not an exit code: on Linux 256 reads as "exit status 1" and 9 as
// "signal 9".
std::string exitText(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

}  // namespace

std::optional<GraphReport> askMediaGraph(const std::string& helperPath, const MediaGraphUser& user,
                                         std::chrono::milliseconds limit, std::string& error) {
    if (helperPath.empty()) {
        error = "no media-graph helper";
        return std::nullopt;
    }
    UniqueFd nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!nothing) {
        error = std::string("cannot open /dev/null: ") + std::strerror(errno);
        return std::nullopt;
    }

    SpawnOptions options;
    // Nothing of the caller's environment: only where the user's servers listen.
    options.environment = std::vector<std::string>{"XDG_RUNTIME_DIR=" + user.runtimeDir.string()};
    // Only the descriptor's number is stored here, so `nothing` has to stay open until
    // spawnProgram returns.
    options.passFds = {{nothing.get(), STDIN_FILENO}};
    options.captureOutput = true;
    options.discardOutput = true;  // its standard error
    options.maxOutputBytes = kMaxReportBytes;
    options.timeLimit = limit;
    const SpawnResult run = spawnProgram(
        helperPath, {"--uid", std::to_string(user.uid), "--gid", std::to_string(user.gid)},
        options);
    if (!run.launched) {
        error = "cannot start " + helperPath + ": " + std::strerror(run.error);
        return std::nullopt;
    }
    // Tested before the exit status, so that a helper stopped at the limit is reported as late and
    // not as failed.
    if (run.timedOut) {
        error = "the media-graph helper did not answer within " + std::to_string(limit.count()) +
                " ms and was stopped";
        return std::nullopt;
    }
    if (!WIFEXITED(run.exitStatus) || WEXITSTATUS(run.exitStatus) != 0) {
        error = "the media-graph helper failed (" + exitText(run.exitStatus) +
                "): no media server answered";
        return std::nullopt;
    }
    const std::string output(run.output.begin(), run.output.end());
    std::optional<GraphReport> report = parseGraphReport(output);
    if (!report) error = "the media-graph helper gave no report";
    return report;
}

std::optional<MediaGraphUser> consoleMediaGraphUser() {
    const ConsoleUser console = consoleUser();
    if (!console.user) return std::nullopt;
    // For uid 1000 this gives /run/user/1000; whether the folder exists is not checked here.
    return MediaGraphUser{console.uid, console.gid, "/run/user/" + std::to_string(console.uid)};
}

}  // namespace platform::media
