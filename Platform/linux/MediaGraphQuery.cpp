#include "Platform/linux/MediaGraphQuery.h"

#include <fcntl.h>
#include <poll.h>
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

using Clock = std::chrono::steady_clock;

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
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return std::nullopt;
    }
    UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    UniqueFd nothing(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!nothing) {
        error = std::string("cannot open /dev/null: ") + std::strerror(errno);
        return std::nullopt;
    }

    SpawnOptions options;
    // Nothing of the caller's environment: only where the user's servers listen.
    options.environment = std::vector<std::string>{"XDG_RUNTIME_DIR=" + user.runtimeDir.string()};
    options.passFds = {{nothing.get(), STDIN_FILENO},
                       {writeEnd.get(), STDOUT_FILENO},
                       {nothing.get(), STDERR_FILENO}};
    options.reap = false;
    const Clock::time_point deadline = Clock::now() + limit;
    const SpawnResult started = spawnProgram(
        helperPath, {"--uid", std::to_string(user.uid), "--gid", std::to_string(user.gid)},
        options);
    writeEnd.reset();
    if (!started.launched) {
        error = "cannot start " + helperPath + ": " + std::strerror(started.error);
        return std::nullopt;
    }

    std::string output;
    bool timedOut = false;
    char buffer[16384];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd ready{readEnd.get(), POLLIN, 0};
        const int rc = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) {
            timedOut = rc == 0;
            break;
        }
        const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Past the cap the rest is read and dropped, so the helper never blocks on the pipe.
        const std::size_t room = kMaxReportBytes - std::min(kMaxReportBytes, output.size());
        output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    }
    readEnd.reset();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const std::optional<int> status =
        waitOrKill(started.pid, timedOut ? std::chrono::milliseconds(0)
                                         : std::max(left, std::chrono::milliseconds(0)));
    if (timedOut || !status) {
        error = "the media-graph helper did not answer within " + std::to_string(limit.count()) +
                " ms and was stopped";
        return std::nullopt;
    }
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        error =
            "the media-graph helper failed (" + exitText(*status) + "): no media server answered";
        return std::nullopt;
    }
    std::optional<GraphReport> report = parseGraphReport(output);
    if (!report) error = "the media-graph helper gave no report";
    return report;
}

std::optional<MediaGraphUser> consoleMediaGraphUser() {
    const ConsoleUser console = consoleUser();
    if (!console.user) return std::nullopt;
    return MediaGraphUser{console.uid, console.gid, "/run/user/" + std::to_string(console.uid)};
}

}  // namespace platform::media
