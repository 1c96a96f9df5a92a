/*
 * Runs small system programs through execTask and checks what comes back: the captured bytes, or
 * no value when the program could not start, ran out of time or was not waited for. Failures are
 * also checked by their log text, which a temporary syslog sink collects in a local vector. That
 * sink is taken down before the vector is examined or goes out of scope.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "Shared/Logging.h"
#include "Shared/TaskRunner.h"
#include "tests/support/TempDir.h"

namespace sentrel {
namespace {

// Keeps "no result" apart from "ran and printed nothing", which would otherwise both compare as an
// empty string.
std::string text(const std::optional<Bytes>& bytes) {
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<none>");
}

// printf repeats its format for each further argument, so the brackets show where every one begins
// and ends, and the empty last one still appears as [].
TEST(TaskRunner, PassesArgumentsExactlyAndCapturesOutput) {
    // Nothing here may reach a shell: each argument arrives as written.
    auto output = execTask("/usr/bin/printf",
                           std::vector<std::string>{"[%s]", "a b", "$(id)", "*", "x;y", ""}, true);
    EXPECT_EQ(text(output), "[a b][$(id)][*][x;y][]");
    EXPECT_EQ(text(execTask("/bin/echo", std::nullopt, true)), "\n");
}

TEST(TaskRunner, ANonZeroExitStillYieldsTheOutput) {
    auto output = execTask("/bin/sh", std::vector<std::string>{"-c", "echo partial; exit 3"}, true);
    EXPECT_EQ(text(output), "partial\n");
}

TEST(TaskRunner, CapturedOutputIsCappedButTheProgramRunsToItsEnd) {
    auto output = execTask("/usr/bin/head", std::vector<std::string>{"-c", "100000", "/dev/zero"},
                           true, 1000);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->size(), 1000u);
}

TEST(TaskRunner, AMissingProgramLogsAndYieldsNothing) {
    std::vector<std::pair<int, std::string>> log;
    setSyslogSink([&](int priority, const std::string&, const std::string& message) {
        log.emplace_back(priority, message);
    });
    auto output = execTask("/nonexistent/tool", std::nullopt, true);
    // The sink refers to the local log, so it must not outlive this test.
    setSyslogSink(nullptr);
    EXPECT_FALSE(output);
    ASSERT_EQ(log.size(), 1u);
    // 3 is LOG_ERR in syslog's numbering.
    EXPECT_EQ(log[0].first, 3);
    EXPECT_EQ(log[0].second,
              "task failed with could not launch /nonexistent/tool: No such file or directory");
}

TEST(TaskRunner, AProgramPastItsTimeLimitIsKilledAndCountsAsNotRun) {
    std::vector<std::string> log;
    setSyslogSink(
        [&](int, const std::string&, const std::string& message) { log.push_back(message); });
    // exec turns the shell into sleep, so the process killed is the one holding the output open.
    // "half" was printed before the limit, yet no partial output is returned.
    auto output = execTask("/bin/sh", std::vector<std::string>{"-c", "echo half; exec sleep 60"},
                           true, kDefaultTaskOutputCap, std::chrono::milliseconds(200));
    auto quick = execTask("/bin/echo", std::vector<std::string>{"done"}, true,
                          kDefaultTaskOutputCap, std::chrono::milliseconds(5000));
    setSyslogSink(nullptr);
    EXPECT_FALSE(output);
    EXPECT_EQ(text(quick), "done\n");
    EXPECT_EQ(log, std::vector<std::string>{
                       "task failed with /bin/sh did not end within 200 ms and was killed"});
}

TEST(TaskRunner, WithoutWaitingItReturnsWhileTheProgramRunsOn) {
    test::TempDir dir;
    auto go = dir / "go";
    auto done = dir / "done";
    // The program cannot finish before this test lets it, so a blocking execTask would hang.
    std::string script =
        "while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done; : > '" + done.string() + "'";
    // Without waiting there is no output to give, so the result is empty even though the launch
    // succeeded.
    EXPECT_FALSE(execTask("/bin/sh", std::vector<std::string>{"-c", script}, false));
    EXPECT_FALSE(std::filesystem::exists(done));
    test::writeFile(go, "");
    // Allows up to 200 rounds of 25 ms, five seconds, for the program to notice the file and
    // finish.
    for (int i = 0; i < 200 && !std::filesystem::exists(done); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(std::filesystem::exists(done));
}

}  // namespace
}  // namespace sentrel
