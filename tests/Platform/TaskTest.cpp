/*
 * Runs small system programs through spawnProgram and checks what comes back: whether the launch
 * worked, the exit status, the captured output, truncation and the effect of a time limit. Two
 * tests also ask the kernel about the child afterwards, through /proc or kill, to tell a collected
 * child from a zombie.
 */
#include "Platform/Task.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "Platform/linux/ChildReaper.h"
#include "tests/support/ThreadNames.h"

using platform::SpawnOptions;
using platform::spawnProgram;

namespace {
std::string text(const std::vector<std::uint8_t>& b) {
    return std::string(b.begin(), b.end());
}
}  // namespace

TEST(Task, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    SpawnOptions o;
    o.captureOutput = true;
    auto r = spawnProgram("/bin/echo", {"a b", "$HOME", "; rm -rf /", "*"}, o);
    ASSERT_TRUE(r.launched);
    // echo joins its arguments with spaces; a shell would have expanded $HOME and * and split the
    // line at the semicolon.
    EXPECT_EQ(text(r.output), "a b $HOME ; rm -rf / *\n");
}

TEST(Task, CapturesOutputOfAFailingProgram) {
    SpawnOptions o;
    o.captureOutput = true;
    auto r = spawnProgram("/bin/sh", {"-c", "echo out; exit 3"}, o);
    ASSERT_TRUE(r.launched);
    EXPECT_EQ(text(r.output), "out\n");
    EXPECT_EQ(WEXITSTATUS(r.exitStatus), 3);
}

TEST(Task, MissingProgramIsNotLaunched) {
    auto r = spawnProgram("/nonexistent/program", {});
    EXPECT_FALSE(r.launched);
    EXPECT_NE(r.error, 0);
}

TEST(Task, OutputPastTheCapIsDroppedWithoutBlockingTheProgram) {
    SpawnOptions o;
    o.captureOutput = true;
    o.maxOutputBytes = 1000;
    // 500000 bytes exceed a default Linux pipe buffer of 64 KiB, so head would block in write if
    // reading stopped at the 1000-byte cap.
    auto r = spawnProgram("/usr/bin/head", {"-c", "500000", "/dev/zero"}, o);
    ASSERT_TRUE(r.launched);
    EXPECT_EQ(r.output.size(), 1000u);
    EXPECT_TRUE(r.truncated);
}

TEST(Task, ExactEnvironmentWhenGiven) {
    SpawnOptions o;
    o.captureOutput = true;
    o.environment = std::vector<std::string>{"ONLY=this"};
    auto r = spawnProgram("/usr/bin/env", {}, o);
    EXPECT_EQ(text(r.output), "ONLY=this\n");
}

TEST(Task, NotWaitingReturnsAtOnce) {
    auto start = std::chrono::steady_clock::now();
    // The default options neither capture output nor wait, so the call must return long before the
    // five seconds are over.
    auto r = spawnProgram("/bin/sleep", {"5"});
    EXPECT_TRUE(r.launched);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ::kill(r.pid, SIGKILL);
}

// The reaper collects each child as it ends; its owner's end stops and joins it even while a
// child still runs, which stays the caller's to collect.
TEST(Task, TheReaperCollectsEndedChildrenAndIsJoinedWhenDestroyed) {
    using sentrel::test::threadsNamed;
    SpawnOptions keep;
    // Leaves collecting both children to this test, which hands their pids to a reaper of its own.
    keep.reap = false;
    auto quick = spawnProgram("/bin/true", {}, keep);
    auto slow = spawnProgram("/bin/sleep", {"30"}, keep);
    ASSERT_TRUE(quick.launched && slow.launched);
    {
        platform::detail::ChildReaper reaper("test-reaper");
        reaper.reap(quick.pid);
        reaper.reap(slow.pid);
        // A zombie keeps its /proc entry until it is waited for, so the entry vanishing proves the
        // child was collected. The loop allows about 5 s.
        const std::filesystem::path entry = "/proc/" + std::to_string(quick.pid);
        for (int i = 0; i < 500 && std::filesystem::exists(entry); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(std::filesystem::exists(entry)) << "the ended child is left a zombie";
        EXPECT_EQ(threadsNamed("test-reaper"), 1);
    }
    // The reaper was destroyed at the brace above while the 30-second sleep still ran, so its
    // thread must end without waiting for that child.
    EXPECT_EQ(threadsNamed("test-reaper"), 0);
    ::kill(slow.pid, SIGKILL);
    // waitpid returns the pid only if nobody has collected the child yet; otherwise it would
    // return -1.
    EXPECT_EQ(::waitpid(slow.pid, nullptr, 0), slow.pid);
}

// A time limit covers the whole run: a program that holds its output open, or that has closed
// it but never exits, is killed and collected at the limit.
TEST(Task, ATimeLimitEndsTheWholeRunOutputIncluded) {
    using namespace std::chrono_literals;
    // The scripts use exec so that sleep takes over the shell's pid. Killing that pid then ends
    // the sleep itself, with no grandchild left holding the output pipe.
    const struct {
        const char* what;
        const char* script;
        bool timedOut;
        const char* output;
    } cases[] = {
        {"prints, then hangs with its output open", "echo partial; exec sleep 60", true,
         "partial\n"},
        {"closes its output, then hangs", "echo early; exec >&-; exec sleep 60", true, "early\n"},
        {"ends in time", "echo whole; exit 4", false, "whole\n"},
    };
    for (const auto& c : cases) {
        SpawnOptions o;
        o.captureOutput = true;
        o.timeLimit = 300ms;
        const auto start = std::chrono::steady_clock::now();
        auto r = spawnProgram("/bin/sh", {"-c", c.script}, o);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(r.launched) << c.what;
        EXPECT_EQ(r.timedOut, c.timedOut) << c.what;
        // What was printed before the limit is kept even though the program was killed.
        EXPECT_EQ(text(r.output), c.output) << c.what;
        // Far below the program's own minute; the child is collected, not left running.
        EXPECT_LT(took, 20s) << c.what;
        // Signal 0 delivers nothing and just tests whether the pid exists. A zombie still counts
        // as existing, so -1 shows the child was collected.
        EXPECT_EQ(::kill(r.pid, 0), -1) << c.what;
        if (c.timedOut) {
            EXPECT_TRUE(WIFSIGNALED(r.exitStatus) && WTERMSIG(r.exitStatus) == SIGKILL) << c.what;
        } else {
            EXPECT_EQ(WEXITSTATUS(r.exitStatus), 4) << c.what;
        }
    }
}
