// Each case faults in a child process; the report is read from a datagram socket that
// stands in for the system log, and the error-window record from a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdint>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <stdexcept>
#include <thread>

#include "Shared/Exception.h"
#include "Shared/Format.h"
#include "Shared/Logging.h"
#include "Shared/ProcessQueries.h"
#include "tests/support/TempDir.h"

namespace sentrel {
namespace {

struct Outcome {
    pid_t pid = -1;
    int status = 0;
    std::vector<std::string> lines;  // messages after "SENTREL(pid) ERROR: "
    std::string record;              // what the window hand-off received
};

enum class Variant { Reduced, Full };

struct ChildSetup {
    Variant variant = Variant::Reduced;
    // Full variant: what a fault on the main thread starts.
    std::optional<PreparedCommand> openHelpPage;
};

// In the full variant a faulting thread off the main thread parks for ever, so the parent
// ends the child once the record has arrived, or after ten seconds without one.
Outcome runChild(const ChildSetup& setup, const std::function<void()>& fault) {
    test::TempDir dir;
    std::string socketPath = (dir / "log").string();
    int logSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(logSocket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int channel[2];
    EXPECT_EQ(pipe(channel), 0);

    Outcome outcome;
    outcome.pid = fork();
    if (outcome.pid == 0) {
        close(channel[0]);
        int out = channel[1];
        setSyslogSocketForTesting(socketPath.c_str());
        if (setup.variant == Variant::Full) {
            CrashHandOver handOver;
            handOver.displayErrorWindow = [out](const ErrorWindowRecord& record) {
                std::string text = record.errorMsg + "|" + record.errorSubMsg + "|" +
                                   record.errorURL.value_or("-") + "|" +
                                   (record.shouldExit.value_or(false) ? "exit" : "stay") + "\n";
                ssize_t ignored = write(out, text.data(), text.size());
                (void)ignored;
                // A second fault after the report must add nothing.
                raise(SIGFPE);
            };
            handOver.openHelpPage = setup.openHelpPage;
            installExceptionHandlers(std::move(handOver));
        } else {
            installExceptionHandlers();
        }
        // Out of gtest's reach: an exception stops at this boundary and terminates.
        [&]() noexcept { fault(); }();
        _exit(0);
    }
    close(channel[1]);
    if (setup.variant == Variant::Full) {
        char buffer[1024];
        pollfd ready{channel[0], POLLIN, 0};
        while (outcome.record.find('\n') == std::string::npos && poll(&ready, 1, 10000) == 1) {
            ssize_t n = read(channel[0], buffer, sizeof buffer);
            if (n <= 0) break;
            outcome.record.append(buffer, static_cast<std::size_t>(n));
        }
        // Still running: the faulting thread sleeps, nothing ended the process.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (waitpid(outcome.pid, &outcome.status, WNOHANG) == 0) {
            kill(outcome.pid, SIGKILL);
            waitpid(outcome.pid, &outcome.status, 0);
        }
    } else {
        waitpid(outcome.pid, &outcome.status, 0);
    }
    close(channel[0]);

    const std::string prefix =
        sformat("<11>%s: SENTREL(%d) ERROR: ", program_invocation_short_name, outcome.pid);
    char datagram[65536];
    ssize_t n;
    while ((n = recv(logSocket, datagram, sizeof datagram, MSG_DONTWAIT)) > 0) {
        std::string line(datagram, static_cast<std::size_t>(n));
        EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
        outcome.lines.push_back(line.substr(std::min(prefix.size(), line.size())));
    }
    close(logSocket);
    return outcome;
}

const std::string& versionLine() {
    static const std::string line =
        "KESTROVA ERROR: OS version: " + operatingSystemVersionString() +
        " /App version: " + getAppVersion().value_or("unknown");
    return line;
}

void expectStack(const std::string& line) {
    EXPECT_EQ(line.rfind("KESTROVA ERROR: (\n    ", 0), 0u) << line;
    EXPECT_EQ(line.substr(line.size() - 2), "\n)");
}

void nullWrite() {
    // Through a volatile address, so the optimiser neither warns nor removes the write.
    volatile std::uintptr_t address = 0x10;
    *reinterpret_cast<volatile int*>(address) = 1;
}

TEST(CrashHandlers, ASignalIsReportedOnceInThreeLinesAndEndsTheService) {
    struct Case {
        const char* name;
        std::function<void()> fault;
        int signo;
        std::string detail;  // regex of the second line
    };
    const Case cases[] = {
        {"bad address", nullWrite, SIGSEGV,
         "si_signo: 11  /si_code: SEGV_MAPERR  /si_addr: 0x10 /rip: 0x[0-9a-f]+"},
        {"abort", [] { abort(); }, SIGABRT,
         "si_signo: 6  /si_code: SEGV_ACCERR  /si_addr: 0x[0-9a-f]+ /rip: 0x[0-9a-f]+"},
        {"raised SIGILL", [] { raise(SIGILL); }, SIGILL,
         "si_signo: 4  /si_code: SEGV_ACCERR  /si_addr: 0x[0-9a-f]+ /rip: 0x[0-9a-f]+"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = runChild(ChildSetup{Variant::Reduced, std::nullopt}, c.fault);
        ASSERT_TRUE(WIFEXITED(outcome.status));
        EXPECT_EQ(WEXITSTATUS(outcome.status), 128 + c.signo);
        ASSERT_EQ(outcome.lines.size(), 3u);
        EXPECT_EQ(outcome.lines[0], versionLine());
        EXPECT_TRUE(
            std::regex_match(outcome.lines[1],
                             std::regex("KESTROVA ERROR: unhandled exception caught, " + c.detail)))
            << outcome.lines[1];
        expectStack(outcome.lines[2]);
    }
}

TEST(CrashHandlers, AnUncaughtExceptionIsReportedByTypeAndReason) {
    Outcome outcome = runChild(ChildSetup{Variant::Reduced, std::nullopt},
                               [] { throw std::runtime_error("disk 100% full"); });
    ASSERT_TRUE(WIFEXITED(outcome.status));
    EXPECT_EQ(WEXITSTATUS(outcome.status), 128 + SIGABRT);
    ASSERT_EQ(outcome.lines.size(), 3u);
    EXPECT_EQ(outcome.lines[0], versionLine());
    EXPECT_EQ(outcome.lines[1],
              "KESTROVA ERROR: unhandled obj-c exception caught [name: std::runtime_error / "
              "reason: disk 100% full]");
    expectStack(outcome.lines[2]);
}

TEST(CrashHandlers, ASignalOffTheMainThreadHandsTheRecordOverAndReportsOnce) {
    Outcome outcome =
        runChild(ChildSetup{Variant::Full, std::nullopt}, [] { std::thread(nullWrite).join(); });
    EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == SIGKILL)
        << "the faulting thread should have been parked";
    EXPECT_TRUE(std::regex_match(
        outcome.record,
        std::regex("ERROR: unrecoverable fault\\|si_signo: 11 / rip: 0x[0-9a-f]+\\|" +
                   errorHelpURL() + "\\|exit\n")))
        << outcome.record;
    EXPECT_EQ(errorHelpURL(), "https://www.kestrova.com/errors.html");
    // The SIGFPE raised inside the hand-off added no lines.
    ASSERT_EQ(outcome.lines.size(), 3u);
    EXPECT_EQ(outcome.lines[0], versionLine());
    EXPECT_EQ(outcome.lines[1].find("KESTROVA ERROR: unhandled exception caught, si_signo: 11 "),
              0u);
}

TEST(CrashHandlers, AnExceptionOffTheMainThreadParksThatThread) {
    Outcome outcome = runChild(ChildSetup{Variant::Full, std::nullopt}, [] {
        std::thread([] { throw std::logic_error("bad state"); }).join();
    });
    EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == SIGKILL);
    EXPECT_EQ(outcome.record,
              "ERROR: unrecoverable fault|std::logic_error|" + errorHelpURL() + "|exit\n");
    ASSERT_EQ(outcome.lines.size(), 3u);
    EXPECT_EQ(outcome.lines[1],
              "KESTROVA ERROR: unhandled obj-c exception caught [name: std::logic_error / "
              "reason: bad state]");
}

TEST(CrashHandlers, AnExceptionOnTheMainThreadEndsTheInstallerAfterTheHandOff) {
    Outcome outcome =
        runChild(ChildSetup{Variant::Full, std::nullopt}, [] { throw std::out_of_range("index"); });
    EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == SIGABRT);
    EXPECT_EQ(outcome.record,
              "ERROR: unrecoverable fault|std::out_of_range|" + errorHelpURL() + "|exit\n");
    EXPECT_EQ(outcome.lines.size(), 3u);
}

// Holds the allocator's lock on the calling thread when the fault comes: malloc_stats() keeps
// the main arena locked while it writes to standard error, and a full pipe there keeps it
// writing. A second thread raises SIGSEGV on this one once it is inside that write, after
// checking that the lock is held (another thread's mallinfo2() cannot get past it).
void faultWhileTheHeapLockIsHeld() {
    int full[2];
    if (pipe(full) != 0) _exit(97);
    fcntl(full[1], F_SETFL, O_NONBLOCK);
    static char block[4096];
    while (write(full[1], block, sizeof block) > 0) {
    }
    fcntl(full[1], F_SETFL, 0);
    dup2(full[1], STDERR_FILENO);

    static std::atomic<bool> probe{false}, probeReturned{false};
    const pid_t faulting = gettid();
    std::thread([] {
        while (!probe) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        mallinfo2();
        probeReturned = true;
    }).detach();
    std::thread([faulting] {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", faulting);
        for (;;) {
            char text[32] = {};
            int fd = open(path, O_RDONLY | O_CLOEXEC);
            ssize_t n = fd < 0 ? -1 : read(fd, text, sizeof text - 1);
            if (fd >= 0) close(fd);
            if (n > 0 && std::strncmp(text, "1 ", 2) == 0) break;  // write(2)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        probe = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (probeReturned) _exit(98);  // the lock was not held: the case proves nothing
        syscall(SYS_tgkill, getpid(), faulting, SIGSEGV);
    }).detach();
    malloc_stats();
    _exit(96);
}

TEST(CrashHandlers, ASignalOnTheMainThreadStartsThePreparedOpenerEvenUnderTheHeapLock) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator has no lock that malloc_stats holds";
#endif
    test::TempDir dir;
    const std::string opened = (dir / "opened").string();
    // Stands in for the help page's opener: writes the address it was given.
    PreparedCommand opener{"/bin/sh",
                           {"-c", "printf '%s' \"$1\" > \"$2\"", "sh", errorHelpURL(), opened},
                           std::vector<std::string>{"PATH=/usr/bin:/bin"}};
    Outcome outcome = runChild(ChildSetup{Variant::Full, opener}, faultWhileTheHeapLockIsHeld);
    ASSERT_TRUE(WIFEXITED(outcome.status)) << "the handler hung: " << outcome.status;
    EXPECT_EQ(WEXITSTATUS(outcome.status), 128 + SIGSEGV);
    EXPECT_EQ(outcome.record, "") << "the delegate cannot run on a faulted main thread";
    // The opener runs on after the installer has gone.
    for (int i = 0; i < 500 && test::readFile(opened) != errorHelpURL(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(test::readFile(opened), errorHelpURL());
    ASSERT_EQ(outcome.lines.size(), 3u);
    EXPECT_EQ(outcome.lines[1].find("KESTROVA ERROR: unhandled exception caught, si_signo: 11 "),
              0u);

    // Nothing prepared (nobody at the console): the installer only ends.
    Outcome plain = runChild(ChildSetup{Variant::Full, std::nullopt}, nullWrite);
    ASSERT_TRUE(WIFEXITED(plain.status));
    EXPECT_EQ(WEXITSTATUS(plain.status), 128 + SIGSEGV);
    EXPECT_EQ(plain.record, "");
    EXPECT_EQ(plain.lines.size(), 3u);
}

}  // namespace
}  // namespace sentrel
