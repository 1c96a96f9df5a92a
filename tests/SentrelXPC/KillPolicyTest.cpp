// What root may kill: only a process the service named to the asking client, still the same
// process (its start time), within ten minutes; never init, the service or its helpers.
// Real processes; inside the private namespace this program is pid 1, so init and the service
// are one case there.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "SentrelXPC/NamedProcesses.h"
#include "SentrelXPC/ProcessKiller.h"
#include "Shared/Logging.h"

namespace sentrel {
namespace {

using Clock = NamedProcesses::Clock;
using namespace std::chrono_literals;

// A process that is not ours: its parent is a keeper of ours that waits for it and exits with
// 128 plus the signal that ended it.
struct Stranger {
    pid_t keeper = -1;
    pid_t pid = -1;
    Stranger() {
        int ids[2];
        if (::pipe(ids) != 0) return;
        keeper = ::fork();
        if (keeper == 0) {
            const pid_t child = ::fork();
            if (child == 0) {
                for (;;) ::pause();
            }
            [[maybe_unused]] auto n = ::write(ids[1], &child, sizeof child);
            int status = 0;
            ::waitpid(child, &status, 0);
            ::_exit(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 0);
        }
        ::close(ids[1]);
        if (keeper > 0 && ::read(ids[0], &pid, sizeof pid) != sizeof pid) pid = -1;
        ::close(ids[0]);
    }
    ~Stranger() {
        if (pid > 0) ::kill(pid, SIGKILL);
        if (keeper > 0) ::waitpid(keeper, nullptr, 0);
    }
    // The keeper's exit code once the process ended (137: SIGKILL); -1 while it runs on.
    int endedWith(std::chrono::milliseconds wait = 5s) {
        const auto until = Clock::now() + wait;
        int status = 0;
        while (Clock::now() < until) {
            if (::waitpid(keeper, &status, WNOHANG) == keeper) {
                keeper = -1;
                pid = -1;
                return WEXITSTATUS(status);
            }
            ::usleep(10000);
        }
        return -1;
    }
};

struct KillPolicy : ::testing::Test {
    std::vector<std::string> log;
    Clock::time_point now = Clock::now();
    NamedProcesses named{[this] { return now; }};
    ProcessIdentity agent = *currentIdentity(::getpid());
    ProcessIdentity otherAgent{agent.pid, agent.startTime + 1};

    void SetUp() override {
        setSyslogSink([this](int, const std::string&, const std::string& message) {
            log.push_back(message);
        });
    }
    void TearDown() override { setSyslogSink(nullptr); }
    static std::string refused(pid_t pid) {
        return "XPC: refused to kill " + std::to_string(pid) + " (not named to this client)";
    }
};

TEST_F(KillPolicy, KillsWhatWasNamedToThisClientAndNothingElse) {
    Stranger namedOne, neverNamed, namedToAnother;
    ASSERT_GT(namedOne.pid, 0);
    ASSERT_GT(neverNamed.pid, 0);
    ASSERT_GT(namedToAnother.pid, 0);
    const pid_t namedPid = namedOne.pid;
    named.record(agent, {namedPid});
    named.record(otherAgent, {namedToAnother.pid});

    EXPECT_FALSE(killNamedProcess(named, agent, neverNamed.pid));
    EXPECT_FALSE(killNamedProcess(named, agent, namedToAnother.pid));
    EXPECT_FALSE(killNamedProcess(named, ProcessIdentity{}, namedOne.pid));
    EXPECT_TRUE(killNamedProcess(named, agent, namedOne.pid));
    EXPECT_EQ(namedOne.endedWith(), 128 + SIGKILL);
    EXPECT_EQ(neverNamed.endedWith(200ms), -1);
    EXPECT_EQ(namedToAnother.endedWith(200ms), -1);
    EXPECT_EQ(log, (std::vector<std::string>{refused(neverNamed.pid), refused(namedToAnother.pid),
                                             refused(namedPid)}));
}

TEST_F(KillPolicy, ANamingCountsForTenMinutesAndForThatVeryProcess) {
    Stranger process;
    ASSERT_GT(process.pid, 0);
    named.record(agent, {process.pid});
    now += NamedProcesses::kLifetime;
    EXPECT_FALSE(killNamedProcess(named, agent, process.pid));

    // The id was named while another process held it: a different start time.
    NamedProcesses earlier{[this] { return now; },
                           [](pid_t pid) { return currentIdentity(pid)->startTime - 1; }};
    earlier.record(agent, {process.pid});
    EXPECT_FALSE(killNamedProcess(earlier, agent, process.pid));
    EXPECT_EQ(process.endedWith(200ms), -1);

    named.record(agent, {process.pid});
    now += NamedProcesses::kLifetime - 1s;
    EXPECT_TRUE(killNamedProcess(named, agent, process.pid));
    EXPECT_EQ(process.endedWith(), 128 + SIGKILL);
}

TEST_F(KillPolicy, NeverInitTheServiceOrAProgramItStarted) {
    const pid_t helper = ::fork();
    if (helper == 0) {
        for (;;) ::pause();
    }
    ASSERT_GT(helper, 0);
    named.record(agent, {1, ::getpid(), helper});
    for (const pid_t pid : {pid_t{1}, ::getpid(), helper})
        EXPECT_FALSE(killNamedProcess(named, agent, pid)) << pid;
    EXPECT_EQ(::waitpid(helper, nullptr, WNOHANG), 0);
    ::kill(helper, SIGKILL);
    ::waitpid(helper, nullptr, 0);
    EXPECT_EQ(log.size(), 3u);
}

TEST_F(KillPolicy, AGoneProcessOrAGroupIdIsNoKill) {
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    named.record(agent, {gone});
    ::waitpid(gone, nullptr, 0);
    EXPECT_FALSE(killNamedProcess(named, agent, gone));
    EXPECT_FALSE(killNamedProcess(named, agent, 0));
    EXPECT_FALSE(killNamedProcess(named, agent, -1));
    EXPECT_EQ(log,
              std::vector<std::string>{"XPC: failed to kill " + std::to_string(gone) + ", with 3"});
}

TEST(NamedProcesses, BoundedExpiringAndOneEntryPerNaming) {
    Clock::time_point now = Clock::now();
    NamedProcesses named{[&] { return now; }, [](pid_t pid) { return std::uint64_t(pid) * 10; }};
    const ProcessIdentity client{100, 1};
    std::vector<pid_t> many;
    for (pid_t pid = 1; pid <= static_cast<pid_t>(NamedProcesses::kCapacity) + 50; ++pid)
        many.push_back(pid);
    named.record(client, many);
    EXPECT_EQ(named.size(), NamedProcesses::kCapacity);
    EXPECT_FALSE(named.wasNamed(client, {1, 10}));  // the oldest went first
    EXPECT_TRUE(named.wasNamed(client, {many.back(), many.back() * 10ULL}));

    // Named again and again, a process takes one entry, and the newest naming counts.
    now += 9min;
    for (int i = 0; i < 100; ++i) named.record(client, {7});
    EXPECT_EQ(named.size(), NamedProcesses::kCapacity);
    now += 2min;
    EXPECT_EQ(named.size(), 1u);
    EXPECT_TRUE(named.wasNamed(client, {7, 70}));
    EXPECT_FALSE(named.wasNamed({101, 1}, {7, 70}));
    // A client the kernel could not name is told nothing.
    named.record({0, 0}, {8});
    EXPECT_FALSE(named.wasNamed({0, 0}, {8, 80}));
}

}  // namespace
}  // namespace sentrel
