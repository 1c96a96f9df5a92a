/*
 * Runs a helper program once per query to learn which application is frontmost in the active
 * console session, and turns its reply into a process id. The session supplies the user id and
 * display passed as arguments, and the captured output goes through a strict parser. Each failure
 * on the way ends in 0, so callers have a single value to test.
 */
#include "SentrelXPC/FrontmostQuery.h"

#include <sys/wait.h>
#include <syslog.h>

#include <charconv>
#include <climits>
#include <cstring>

#include "Platform/ConsoleUser.h"
#include "Platform/Task.h"
#include "Shared/Format.h"
#include "Shared/Logging.h"

namespace sentrel {

namespace {

// "2147483647\n" and a little room: more than this is not an answer.
constexpr std::size_t kMaxReplyBytes = 32;

}  // namespace

std::optional<pid_t> parseFrontmostReply(std::string_view output) {
    if (output.empty() || output.back() != '\n') return std::nullopt;
    output.remove_suffix(1);
    // Ten digits are as many as 2147483647 has, so the number always fits long long and only
    // INT_MAX is left to check: "2147483648\n" passes here and is refused below. A sign or a space
    // is refused here.
    if (output.empty() || output.size() > 10 ||
        output.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    long long value = 0;
    const auto [end, error] = std::from_chars(output.data(), output.data() + output.size(), value);
    if (error != std::errc() || end != output.data() + output.size() || value > INT_MAX)
        return std::nullopt;
    return static_cast<pid_t>(value);
}

pid_t frontmostApplication(const std::string& helperPath, std::chrono::milliseconds limit) {
    if (helperPath.empty()) return 0;
    const std::optional<platform::ConsoleSession> session = platform::activeConsoleSession();
    if (!session || !session->display || session->display->empty()) return 0;

    platform::SpawnOptions options;
    options.captureOutput = true;
    options.maxOutputBytes = kMaxReplyBytes;
    // Nothing of the service's: the helper finds the user's authority file itself.
    options.environment = std::vector<std::string>{};
    options.discardOutput = true;
    options.timeLimit = limit;
    const platform::SpawnResult result = platform::spawnProgram(
        helperPath, {std::to_string(session->uid), *session->display}, options);
    if (!result.launched) {
        logMsg(LOG_ERR, sformat("failed to run %@ (%@)", helperPath, std::strerror(result.error)));
        return 0;
    }
    if (result.timedOut) {
        logMsg(LOG_ERR,
               sformat("%@ gave no answer within %@ ms: display %@ does not respond", helperPath,
                       static_cast<long long>(limit.count()), *session->display));
        return 0;
    }
    // A reply counts only when the helper exited by itself with status 0 and its output was not
    // cut; text printed before a crash is not parsed.
    if (!WIFEXITED(result.exitStatus) || WEXITSTATUS(result.exitStatus) != 0 || result.truncated)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(result.output.data()),
                                result.output.size());
    return parseFrontmostReply(text).value_or(0);
}

}  // namespace sentrel
