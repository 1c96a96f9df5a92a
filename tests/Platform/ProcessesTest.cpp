/*
 * Checks process queries against processes whose facts are known: the test's own, a child already
 * waited for, and a child whose executable is unlinked while it runs. The children are forked
 * directly, so each test reaps what it starts.
 */
#include "Platform/Processes.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "tests/support/TempDir.h"

namespace proc = platform::proc;

TEST(Processes, OwnProcessIsListedWithPathAndUid) {
    auto pids = proc::listProcesses();
    EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());
    EXPECT_EQ(proc::executablePath(::getpid()), std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(proc::effectiveUid(::getpid()), ::geteuid());
    EXPECT_TRUE(proc::startTime(::getpid()));
}

TEST(Processes, GoneProcessHasNoFacts) {
    pid_t child = ::fork();
    if (child == 0) _exit(0);
    ::waitpid(child, nullptr, 0);
    // After waitpid not even a zombie remains, so the lookups have no entry to read for this pid.
    EXPECT_FALSE(proc::executablePath(child));
    EXPECT_FALSE(proc::effectiveUid(child));
    EXPECT_FALSE(proc::executablePath(0));
}

TEST(Processes, ReplacedExecutableKeepsItsPathWithoutDeletedSuffix) {
    sentrel::test::TempDir dir;
    auto copy = dir / "sleeper (x)";
    std::filesystem::copy_file("/bin/sleep", copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    pid_t child = ::fork();
    if (child == 0) {
        ::execl(copy.c_str(), "sleeper", "5", nullptr);
        _exit(127);
    }
    // Wait until the exec has happened.
    for (int i = 0; i < 200 && proc::executablePath(child) != copy.string(); ++i) ::usleep(10000);
    // Unlinking a running program makes Linux append " (deleted)" to its exe link; the copy's own
    // ending, "(x)", must survive when that suffix is dropped.
    std::filesystem::remove(copy);
    EXPECT_EQ(proc::executablePath(child), copy.string());
    EXPECT_TRUE(proc::startTime(child));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}
