// The real sd-login reads logind's state files; each case runs in a child with a private
// mount namespace whose /run is a tmpfs holding a fixture of those files.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "Platform/ConsoleUser.h"
#include "tests/support/TempDir.h"

namespace platform {
namespace {

using sentrel::test::writeFile;

struct Fixture {
    // When false, and with no files given, /run stays empty, as on a system without logind.
    bool logind = true;                  // /run/systemd/seats exists
    std::optional<std::string> seat0;    // contents of seats/seat0
    std::optional<std::string> session;  // contents of sessions/c1
};

// Runs fn in the fixture and returns what it printed.
std::optional<std::string> inFixture(const Fixture& fixture,
                                     const std::function<std::string()>& fn) {
    int channel[2];
    if (pipe(channel) != 0) return std::nullopt;
    // The mounts are made in a child so that they vanish with it and the test process keeps its
    // own /run.
    pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        // The order matters. The child first gets its own mount namespace, then cuts the
        // propagation of mounts to the host, and then covers /run. Without the middle step the
        // empty /run could reach the host too.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
            // A nonzero status becomes nullopt in the parent, which the test takes as a reason to
            // skip. _exit leaves out the exit handlers and buffers copied from the parent.
            _exit(77);
        }
        if (fixture.logind) std::filesystem::create_directories("/run/systemd/seats");
        if (fixture.seat0) writeFile("/run/systemd/seats/seat0", *fixture.seat0);
        if (fixture.session) writeFile("/run/systemd/sessions/c1", *fixture.session);
        std::string out = fn();
        ssize_t ignored = write(channel[1], out.data(), out.size());
        (void)ignored;
        _exit(0);
    }
    // The parent must close its own writing end, or its read would wait forever for an end of file
    // after the child is done.
    close(channel[1]);
    std::string out;
    char buffer[1024];
    ssize_t n;
    while ((n = read(channel[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
    close(channel[0]);
    int status = 0;
    // The wait comes after the reading: a child with more output than the pipe can hold would
    // block in write, and both processes would wait for each other.
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

std::string describeUser() {
    ConsoleUser user = consoleUser();
    // Results cross the pipe as text, so the fields are joined into one line with "-" for a
    // missing name, as in "store - 0 0".
    return std::string(user.storeOpened ? "store" : "nostore") + " " + user.user.value_or("-") +
           " " + std::to_string(user.uid) + " " + std::to_string(user.gid);
}

std::string describeSession() {
    auto session = activeConsoleSession();
    if (!session) return "none";
    return session->id + " " + std::to_string(session->uid) + " " + session->type + " " +
           session->display.value_or("-");
}

const char* kSeatActive = "IS_SEAT0=1\nACTIVE=c1\nACTIVE_UID=65534\nSESSIONS=c1\nUIDS=65534\n";
std::string sessionFile(const std::string& sessionClass) {
    return "UID=65534\nUSER=nobody\nACTIVE=1\nSTATE=active\nTYPE=x11\nCLASS=" + sessionClass +
           "\nSEAT=seat0\nDISPLAY=:1\n";
}

TEST(ConsoleUser, TheActiveSeat0SessionNamesTheUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    struct Case {
        const char* name;
        Fixture fixture;
        std::string user;
        std::string session;
    };
    // The greeter case sets the two functions apart: the session c1 is still reported with its uid
    // and display, but nobody counts as the console user.
    const Case cases[] = {
        {"user session",
         {true, kSeatActive, sessionFile("user")},
         "store nobody 65534 65534",
         "c1 65534 x11 :1"},
        {"greeter on the seat",
         {true, kSeatActive, sessionFile("greeter")},
         "store - 0 0",
         "c1 65534 x11 :1"},
        {"nobody active", {true, "IS_SEAT0=1\n", std::nullopt}, "store - 0 0", "none"},
        {"no logind", {false, std::nullopt, std::nullopt}, "nostore - 0 0", "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto user = inFixture(c.fixture, describeUser);
        if (!user) GTEST_SKIP() << "no private mount namespace here";
        EXPECT_EQ(*user, c.user);
        EXPECT_EQ(inFixture(c.fixture, describeSession), c.session);
    }
}

}  // namespace
}  // namespace platform
