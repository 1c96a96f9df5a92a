// The shipped agent, started under a tracer as a debugger or strace starts it, ends at once
// with a log line, before it does anything else.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/ConsoleSessionFixture.h"
#include "tests/support/SyslogCapture.h"
#include "tests/support/TempDir.h"

namespace sentrel::test {
namespace {

using namespace std::chrono_literals;

TEST(AgentTracedStart, EndsWithALogLineBeforeAnythingElse) {
    if (!inPrivateNamespace()) GTEST_SKIP() << "needs root in the test namespace";
    SyslogCapture log;
    ASSERT_TRUE(log.ok()) << log.error();
    TempDir home;
    pid_t agent = ::fork();
    if (agent == 0) {
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        const std::string homeVar = "HOME=" + home.path().string();
        char* const argv[] = {const_cast<char*>(SENTREL_AGENT_EXECUTABLE), nullptr};
        char* const envp[] = {const_cast<char*>("QT_QPA_PLATFORM=offscreen"),
                              const_cast<char*>(homeVar.c_str()), nullptr};
        ::execve(argv[0], argv, envp);
        ::_exit(127);
    }
    int status = 0;
    // Let it run from the stop at its exec to its end, as a tracer that only watches would.
    for (int stops = 0; stops < 1000; ++stops) {
        ASSERT_EQ(::waitpid(agent, &status, 0), agent);
        if (WIFEXITED(status) || WIFSIGNALED(status)) break;
        const int sig = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
        ::ptrace(PTRACE_CONT, agent, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_TRUE(
        log.waitFor("refusing to run traced (tracer " + std::to_string(::getpid()) + ")", 5s))
        << (log.lines().empty() ? std::string("no log lines") : log.lines().back());
}

}  // namespace
}  // namespace sentrel::test
