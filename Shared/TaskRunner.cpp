#include "Shared/TaskRunner.h"

#include <sys/auxv.h>
#include <syslog.h>

#include <cstring>

#include "Platform/Task.h"
#include "Shared/Format.h"
#include "Shared/Logging.h"

namespace sentrel {

std::optional<Bytes> execTask(const std::string& path,
                              const std::optional<std::vector<std::string>>& arguments,
                              bool waitAndCapture, std::size_t maxOutputBytes,
                              std::optional<std::chrono::milliseconds> timeLimit,
                              const std::vector<std::pair<int, int>>& passFds) {
    platform::SpawnOptions options;
    options.passFds = passFds;
    options.captureOutput = waitAndCapture;
    options.maxOutputBytes = maxOutputBytes;
    if (waitAndCapture) options.timeLimit = timeLimit;
    // A set-user-id program passes nothing of the caller's environment on to what it runs.
    if (::getauxval(AT_SECURE) != 0) {
        options.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    }

    platform::SpawnResult result =
        platform::spawnProgram(path, arguments.value_or(std::vector<std::string>{}), options);
    if (!result.launched) {
        logMsg(LOG_ERR, sformat("task failed with %@", sformat("could not launch %@: %@", path,
                                                               std::strerror(result.error))));
        return std::nullopt;
    }
    if (!waitAndCapture) return std::nullopt;
    if (result.timedOut) {
        // Half an answer is no answer: the caller treats it like a program that never ran.
        logMsg(LOG_ERR, sformat("task failed with %@",
                                sformat("%@ did not end within %@ ms and was killed", path,
                                        static_cast<long long>(timeLimit->count()))));
        return std::nullopt;
    }
    // The exit status is not ours to judge: a launched program's output is the answer.
    return Bytes(result.output.begin(), result.output.end());
}

}  // namespace sentrel
