#include "Platform/Task.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

using platform::SpawnOptions;
using platform::spawnProgram;

namespace {
std::string text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }
}  // namespace

TEST(Task, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    SpawnOptions o;
    o.captureOutput = true;
    auto r = spawnProgram("/bin/echo", {"a b", "$HOME", "; rm -rf /", "*"}, o);
    ASSERT_TRUE(r.launched);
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
    auto r = spawnProgram("/bin/sleep", {"5"});
    EXPECT_TRUE(r.launched);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ::kill(r.pid, SIGKILL);
}
