// Becoming the console user and finding that user's desktop session when started as root.

#include <grp.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "LoginItem/SessionEnvironment.h"
#include "tests/support/ConsoleSessionFixture.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using sentrel::test::ConsoleSessionFixture;

namespace {

void makeSocket(const fs::path& path, uid_t uid) {
    ASSERT_TRUE(sentrel::test::makeSocketFile(path)) << path;
    ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0);
}

// One byte is enough content: the lookup under test goes by a file's place and owner, not by a
// valid X authority record. The uid doubles as the group id.
void makeFile(const fs::path& path, uid_t uid) {
    sentrel::test::writeFile(path, "x");
    ASSERT_EQ(::chown(path.c_str(), uid, uid), 0);
}

class AgentSession : public ::testing::Test {
  protected:
    void SetUp() override {
        // Creating accounts, mounting and chown all need root. A skip or a failed assertion in
        // SetUp keeps the test body from running.
        if (!sentrel::test::inPrivateNamespace())
            GTEST_SKIP() << "needs root in the test namespace";
        console_ = std::make_unique<ConsoleSessionFixture>();
        ASSERT_TRUE(console_->ok()) << console_->error();
        std::string error;
        auto account = sentrel::test::createTestAccount("sentreltest", error);
        ASSERT_TRUE(account) << error;
        user_ = *account;
        ASSERT_TRUE(sentrel::test::emptyHome(user_, error)) << error;
        // The mount has to come before the runtime folder is made, or it would cover that folder.
        // It also hides any real session folders of the machine.
        ASSERT_TRUE(sentrel::test::mountTmpfs("/run/user", error)) << error;
        runtime_ = fs::path("/run/user") / std::to_string(user_.uid);
        fs::create_directories(runtime_);
        ASSERT_EQ(::chown(runtime_.c_str(), user_.uid, user_.gid), 0);
    }
    std::unique_ptr<ConsoleSessionFixture> console_;
    sentrel::test::TestAccount user_;
    fs::path runtime_;
};

}  // namespace

TEST_F(AgentSession, EnvironmentNamesWhatTheUsersSessionHas) {
    using Env = std::map<std::string, std::string>;
    const uid_t uid = user_.uid;
    const std::string runtime = runtime_.string();
    const std::string home = user_.home.string();
    platform::ConsoleSession x11{"c7", uid, "x11", ":77"};

    // A runtime folder without a bus: the account's variables, the folder, the display.
    Env expected = {{"HOME", home},
                    {"USER", "sentreltest"},
                    {"LOGNAME", "sentreltest"},
                    {"XDG_RUNTIME_DIR", runtime},
                    {"DISPLAY", ":77"}};
    // Neither a bus socket nor an X authority file exists yet, so both variables must be absent,
    // not empty.
    EXPECT_EQ(sentrel::sessionEnvironmentFor(uid, x11), expected);

    makeSocket(runtime_ / "bus", uid);
    makeFile(user_.home / ".Xauthority", uid);
    // From here on expected grows with the files. For uid 1001 the address would be
    // unix:path=/run/user/1001/bus.
    expected["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + runtime + "/bus";
    expected["XAUTHORITY"] = home + "/.Xauthority";
    EXPECT_EQ(sentrel::sessionEnvironmentFor(uid, x11), expected);

    // The display manager's file wins over the user's own; someone else's file never counts.
    makeFile(runtime_ / "xauth_foreign", 0);
    EXPECT_EQ(sentrel::sessionEnvironmentFor(uid, x11), expected);
    makeFile(runtime_ / "gdm" / "Xauthority", uid);
    expected["XAUTHORITY"] = runtime + "/gdm/Xauthority";
    EXPECT_EQ(sentrel::sessionEnvironmentFor(uid, x11), expected);

    // Another user's session, or none: no display at all.
    platform::ConsoleSession other{"c8", uid + 1, "x11", ":0"};
    // The runtime folder and its bus belong to uid whatever the console shows, so only the two X11
    // variables go. XAUTHORITY goes with DISPLAY although its file is still there.
    Env noDisplay = expected;
    noDisplay.erase("DISPLAY");
    noDisplay.erase("XAUTHORITY");
    EXPECT_EQ(sentrel::sessionEnvironmentFor(uid, other), noDisplay);
    EXPECT_EQ(sentrel::sessionEnvironmentFor(uid, std::nullopt), noDisplay);

    // Wayland: its socket.
    makeSocket(runtime_ / "wayland-0", uid);
    // The session carries no display name, so "wayland-0" can come only from the socket in the
    // runtime folder.
    platform::ConsoleSession wayland{"c9", uid, "wayland", std::nullopt};
    Env wl = noDisplay;
    wl["WAYLAND_DISPLAY"] = "wayland-0";
    EXPECT_EQ(sentrel::sessionEnvironmentFor(uid, wayland), wl);

    // A runtime folder that is not the user's is not used.
    ASSERT_EQ(::chown(runtime_.c_str(), 0, 0), 0);
    // The bus and Wayland sockets still belong to the user, but they lie in a folder that no
    // longer does, so their variables vanish along with XDG_RUNTIME_DIR.
    Env bare = {{"HOME", home}, {"USER", "sentreltest"}, {"LOGNAME", "sentreltest"}};
    EXPECT_EQ(sentrel::sessionEnvironmentFor(uid, std::nullopt), bare);
}

TEST_F(AgentSession, RootStartBecomesTheConsoleUserWithTheSessionsVariables) {
    console_->setActiveUser(user_, "c7", "x11", ":77");
    makeSocket(runtime_ / "bus", user_.uid);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it does not run the parent's fixture cleanup or the rest
    // of the test run.
    if (child == 0) {
        ::setenv("DISPLAY", ":0", 1);  // root's own, to be replaced
        ::setenv("XAUTHORITY", "/root/.Xauthority", 1);
        ::setenv("HOME", "/root", 1);
        sentrel::SessionSetup setup = sentrel::prepareSession();
        // Room for more than the one group expected, so groups left over from root show up in the
        // count. Above eight, getgroups returns -1 and the check fails as well.
        gid_t groups[8];
        int ngroups = ::getgroups(8, groups);
        auto env = [](const char* name) {
            const char* v = std::getenv(name);
            return std::string(v ? v : "<unset>");
        };
        const uid_t uid = user_.uid;
        const gid_t gid = user_.gid;
        // Real and effective ids must both change. XAUTHORITY must be removed, not just left
        // alone: this user has no such file, and root's value would otherwise leak through.
        bool ok = setup.dropped && setup.user.user == "sentreltest" && ::getuid() == uid &&
                  ::geteuid() == uid && ::getgid() == gid && ::getegid() == gid && ngroups == 1 &&
                  groups[0] == gid && env("DISPLAY") == ":77" && env("XAUTHORITY") == "<unset>" &&
                  env("HOME") == user_.home.string() &&
                  env("XDG_RUNTIME_DIR") == runtime_.string() &&
                  env("DBUS_SESSION_BUS_ADDRESS") == "unix:path=" + runtime_.string() + "/bus";
        // Root's powers are gone.
        ok = ok && ::setgroups(0, nullptr) != 0 && ::setuid(0) != 0;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal fails too. The printed value is the raw wait status, so exit code
    // 1 shows as 256.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// No active user is set on the console, so prepareSession() has nobody to become and must leave
// the child as root.
TEST_F(AgentSession, NobodyAtTheConsoleLeavesTheProcessAsItWas) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sentrel::SessionSetup setup = sentrel::prepareSession();
        ::_exit(!setup.user.user && !setup.dropped && ::geteuid() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(AgentSessionDrop, ARootProcessThatCannotBecomeTheUserSaysSo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Root without the right to change ids: the calls fail and the process stays root.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) != 0) ::_exit(2);
        // Bits 7 and 6, which give 0xC0. Both are below 32, so they sit in data[0]; version 3
        // keeps the higher capabilities in data[1].
        const unsigned drop = (1u << CAP_SETUID) | (1u << CAP_SETGID);
        // The effective set must stay within the permitted one, so both are cleared. Clearing
        // permitted also keeps the process from raising them again.
        data[0].effective &= ~drop;
        data[0].permitted &= ~drop;
        if (::syscall(SYS_capset, &header, data) != 0) ::_exit(3);
        sentrel::ConsoleUserRecord user{"sentreltest", 4242, 4243};
        ::_exit(!sentrel::dropToUser(user) && ::geteuid() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The raw status tells the failures apart: 512 means capget failed, 768 capset, and 256 that
    // dropToUser() gave the wrong answer or the process is no longer root.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
