// Program launches with posix_spawn; no shell ever sees the arguments.

#include "Platform/Task.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "Platform/UniqueFd.h"
#include "Platform/linux/ChildReaper.h"

extern char** environ;

namespace platform {

namespace {

// The pointers lead into the given strings, so the vector must stay alive and unchanged until
// posix_spawn has returned. The closing null ends the list, as argv and envp need.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

// Gives the pid to one reaper shared by the whole process, made on the first call. The caller must
// not wait for the pid afterwards, since the number may by then belong to another process.
void reapInBackground(pid_t pid) {
    // Lives as long as the process: children may still be running at exit.
    static detail::ChildReaper* const reaper = new detail::ChildReaper("reaper");
    reaper->reap(pid);
}

// Answers the raw wait status, or nullopt when the process had to be killed or cannot be waited
// for. A pidfd turns readable when its process ends, so one poll covers both the exit and the
// limit.
std::optional<int> waitOrKill(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    bool ended = false;
    UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (process) {
        pollfd p{process.get(), POLLIN, 0};
        int rc;
        while ((rc = ::poll(&p, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
        }
        ended = rc > 0;
    } else {
        // A kernel without pidfds: ask until the limit.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            // This waitpid has already collected the process; going on to the one below would find
            // no such child.
            if (done == pid) return status;
            if (done < 0 && errno != EINTR) return std::nullopt;
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // An ended child keeps its pid until it is waited for, so this signal cannot reach a newer
    // process. The waitpid after it then collects the child, and no zombie stays.
    if (!ended) ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ended) return std::nullopt;
    return status;
}

SpawnResult spawnProgram(const std::string& path, const std::vector<std::string>& arguments,
                         const SpawnOptions& options) {
    SpawnResult result;
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto argvp = pointers(argv);
    std::vector<std::string> envCopy;
    std::vector<char*> envp;
    if (options.environment) {
        envCopy = *options.environment;
        envp = pointers(envCopy);
    }

    UniqueFd outputRead, outputWrite;
    if (options.captureOutput) {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            result.error = errno;
            return result;
        }
        outputRead.reset(pipeFds[0]);
        outputWrite.reset(pipeFds[1]);
    }

    // Copies above every target number first, so no target overwrites a source still to come.
    std::vector<UniqueFd> passed;
    for (const auto& pass : options.passFds) {
        passed.emplace_back(::fcntl(pass.first, F_DUPFD_CLOEXEC, 64));
        if (!passed.back()) {
            result.error = errno;
            return result;
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (std::size_t i = 0; i < passed.size(); ++i) {
        // dup2 leaves close-on-exec off on the target, so the program gets the target numbers
        // while the copies at 64 and above close at exec.
        posix_spawn_file_actions_adddup2(&actions, passed[i].get(), options.passFds[i].second);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Blocked and ignored signals would otherwise carry over into the program, an ignored SIGPIPE
    // for instance; it starts with nothing blocked and default actions.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    if (options.captureOutput) {
        posix_spawn_file_actions_adddup2(&actions, outputWrite.get(), STDOUT_FILENO);
    }
    if (options.discardOutput) {
        // With capture on, only stderr is discarded. File actions run in the order they were
        // added, so opening /dev/null on stdout here would replace the pipe.
        if (!options.captureOutput) {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        }
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (options.detach) {
        flags |= POSIX_SPAWN_SETSID;
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argvp.data(),
                           options.environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // Only the program writes to the pipe now, so its end is the end of the output.
    outputWrite.reset();
    // posix_spawn returns the error number instead of setting errno.
    if (rc != 0) {
        result.error = rc;
        return result;
    }
    result.launched = true;
    result.pid = pid;
    if (!options.captureOutput) {
        // Without capture the time limit is not applied. When reap is off, the caller owns the
        // child and has to wait for result.pid, as waitOrKill does.
        if (options.reap) reapInBackground(pid);
        return result;
    }

    using Clock = std::chrono::steady_clock;
    const std::optional<Clock::time_point> deadline =
        options.timeLimit ? std::optional(Clock::now() + *options.timeLimit) : std::nullopt;
    // Milliseconds left before the deadline (at least 1 while any is left), -1 without one.
    auto remaining = [&]() -> int {
        if (!deadline) return -1;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) return 0;
        return static_cast<int>(std::max<std::int64_t>(1, left.count()));
    };

    std::uint8_t buf[65536];
    for (;;) {
        const int wait = remaining();
        if (wait == 0) {
            result.timedOut = true;
            break;
        }
        if (deadline) {
            pollfd p{outputRead.get(), POLLIN, 0};
            const int rc = ::poll(&p, 1, wait);
            if (rc < 0 && errno == EINTR) continue;
            if (rc == 0) continue;  // the deadline is checked at the top
        }
        ssize_t n = ::read(outputRead.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Reading goes on past the limit, as a full pipe would block the program. With
        // maxOutputBytes 100000 and two reads of 65536, the first is kept whole, the second adds
        // 34464 bytes and sets truncated.
        std::size_t room = options.maxOutputBytes > result.output.size()
                               ? options.maxOutputBytes - result.output.size()
                               : 0;
        std::size_t keep = std::min<std::size_t>(room, static_cast<std::size_t>(n));
        result.output.insert(result.output.end(), buf, buf + keep);
        if (keep < static_cast<std::size_t>(n)) result.truncated = true;
    }
    outputRead.reset();
    if (deadline && !result.timedOut) {
        // The output has ended; the exit must come within what is left too.
        UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        pollfd p{process.get(), POLLIN, 0};
        int rc = 1;
        // A program can close its output and keep running. With no time left, remaining() is 0 and
        // poll only checks, so a program that has already ended is not marked as timed out.
        while (process && (rc = ::poll(&p, 1, remaining())) < 0 && errno == EINTR) {
        }
        if (process && rc == 0) result.timedOut = true;
    }
    if (result.timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The raw wait status, to be read with WIFEXITED and its kin. After a timeout the output read
    // so far stays in the result.
    result.exitStatus = status;
    return result;
}

}  // namespace platform
