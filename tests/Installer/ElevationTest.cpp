// The re-launch as root: pkexec's outcomes, played by stand-in tools, and the display the
// elevated copy takes from its caller's console session.
#include "Installer/Elevation.h"
#include "Installer/UrlOpener.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "Platform/Processes.h"
#include "Shared/Logging.h"
#include "tests/Installer/InstallerSandbox.h"

namespace fs = std::filesystem;
using sentrel::installer::adoptCallerDisplay;
using sentrel::installer::runningImage;
using sentrel::installer::spawnAsRoot;

namespace {

class ElevationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A set-user-id file runs as its owner, so the script counts as root's only when root
        // writes it.
        if (::geteuid() != 0) GTEST_SKIP() << "stand-in tools must be set-user-id root";
        sentrel::setSyslogSink([this](int, const std::string&, const std::string& message) {
            std::lock_guard lock(m_);
            logged_.push_back(message);
        });
    }
    // The sink holds a pointer to this fixture, so it has to go before the fixture is destroyed.
    // GoogleTest calls this after a skipped SetUp as well.
    void TearDown() override { sentrel::setSyslogSink(nullptr); }

    std::string tool(const std::string& body, mode_t mode = 04755) {
        fs::path path = temp_ / "pkexec";
        sentrel::test::writeFile(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), mode);
        return path.string();
    }
    // Hands back a copy made under the lock, so callers compare a settled snapshot while the sink
    // stays free to append.
    std::vector<std::string> logged() {
        std::lock_guard lock(m_);
        return logged_;
    }

    sentrel::test::TempDir temp_;
    std::mutex m_;
    std::vector<std::string> logged_;
};

TEST_F(ElevationTest, TheRunningImageIsWhatGetsElevated) {
    auto image = runningImage();
    ASSERT_TRUE(image);
    // A failed lookup turns into an empty string, which shows up as a mismatch instead of an
    // exception.
    EXPECT_EQ(*image, platform::proc::executablePath(::getpid()).value_or(""));
    EXPECT_TRUE(fs::path(*image).is_absolute());
}

TEST_F(ElevationTest, AcceptedOnceTheProgramRunsInThePromptsPlace) {
    // Keeps running, as the elevated installer would.
    const std::string program = SENTREL_FIXTURE_AGENT;
    // The script stays a shell for 0.2 seconds, then exec puts the program into the same process,
    // so success has to be noticed as a change of image under one pid. "$1" is the program path,
    // passed on without arguments, which makes the fixture agent stay running.
    ASSERT_TRUE(spawnAsRoot(program, tool("sleep 0.2; exec \"$1\"")));
    EXPECT_TRUE(logged().empty());
    // The program would otherwise outlive the test, since nothing else stops it early.
    for (pid_t pid : sentrel::test::runningProcesses(program)) ::kill(pid, SIGKILL);
}

TEST_F(ElevationTest, RefusalsAndBrokenToolsAreReported) {
    struct Case {
        std::string body;
        mode_t mode;
        std::string message;
    };
    // The first two tools have good modes and fail by exit status, which must appear in the
    // message. The last two exit with 0, so only their modes can cause the refusal: 0755 lacks the
    // set-user-id bit, and 04777 lets anybody rewrite the script.
    for (const Case& c :
         {Case{"exit 126", 04755, "AuthorizationExecuteWithPrivileges() failed with 126"},
          Case{"exit 127", 04755, "AuthorizationExecuteWithPrivileges() failed with 127"},
          Case{"exit 0", 0755, "AuthorizationCreate() failed with 1"},
          Case{"exit 0", 04777, "AuthorizationCreate() failed with 1"}}) {
        SCOPED_TRACE(c.message);
        {
            std::lock_guard lock(m_);
            // Emptied for each case, because the check below wants exactly one message and would
            // count those of earlier cases.
            logged_.clear();
        }
        EXPECT_FALSE(spawnAsRoot("/bin/true", tool(c.body, c.mode)));
        EXPECT_EQ(logged(), std::vector<std::string>{c.message});
    }
    // A path with no file behind it must also give a plain false.
    EXPECT_FALSE(spawnAsRoot("/bin/true", (temp_ / "missing").string()));
}

// The elevated copy's display, from the caller's seat0 session.
class CallerDisplay : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!sentrel::test::inPrivateNamespace()) GTEST_SKIP() << "needs the private namespace";
        ASSERT_TRUE(console_.ok()) << console_.error();
        std::string error;
        auto account = sentrel::test::createTestAccount("sentrel-tester", error);
        ASSERT_TRUE(account) << error;
        account_ = *account;
        // Values inherited from the desktop the tests were started on would look like adopted
        // ones.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"}) ::unsetenv(name);
    }
    // The environment belongs to the whole process, so anything left here would reach the next
    // test. PKEXEC_UID is included because the tests set it themselves.
    void TearDown() override {
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "PKEXEC_UID"})
            ::unsetenv(name);
    }
    sentrel::test::ConsoleSessionFixture console_;
    sentrel::test::TestAccount account_;
};

TEST_F(CallerDisplay, TakenFromTheCallersConsoleSession) {
    console_.setActiveUser(account_, "c7", "x11", ":5");
    sentrel::test::writeFile(account_.home / ".Xauthority", "cookie");
    // The file was just created under the test's own uid; the cookie has to belong to the
    // session's user, as a real one does.
    ASSERT_EQ(::chown((account_.home / ".Xauthority").c_str(), account_.uid, account_.gid), 0);

    // Somebody else's elevation gets nothing of this session.
    ::setenv("PKEXEC_UID", std::to_string(account_.uid + 1).c_str(), 1);
    // PKEXEC_UID is one above the session user's uid here, so the two don't match and DISPLAY must
    // stay unset.
    adoptCallerDisplay();
    EXPECT_EQ(std::getenv("DISPLAY"), nullptr);

    ::setenv("PKEXEC_UID", std::to_string(account_.uid).c_str(), 1);
    adoptCallerDisplay();
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    EXPECT_STREQ(std::getenv("DISPLAY"), ":5");
    EXPECT_EQ(std::getenv("XAUTHORITY"), (account_.home / ".Xauthority").string());
    EXPECT_EQ(std::getenv("WAYLAND_DISPLAY"), nullptr);
}

// A Wayland session names no X display; its compositor's socket is the user's own.
TEST_F(CallerDisplay, AWaylandSessionGivesItsCompositorsSocket) {
    console_.setActiveUser(account_, "c7", "wayland", std::nullopt);
    sentrel::test::TempDir runtimeRoot;
    // The temporary folder takes the place of the runtime root, with one subfolder per uid, as in
    // /run/user/1000/wayland-0.
    const fs::path socket = runtimeRoot / std::to_string(account_.uid) / "wayland-0";
    ASSERT_TRUE(sentrel::test::makeSocketFile(socket)) << socket;
    ::setenv("PKEXEC_UID", std::to_string(account_.uid).c_str(), 1);

    // The refused owner comes first, then the accepted one, on the same socket. Both variables are
    // cleared on each pass so that a result can't carry over.
    for (const bool theirs : {false, true}) {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        // The group is 0 in both passes, which leaves the owner's uid as the sole difference
        // between them.
        ASSERT_EQ(::lchown(socket.c_str(), theirs ? account_.uid : 0, 0), 0);
        adoptCallerDisplay(runtimeRoot.path().string());
        EXPECT_EQ(std::getenv("DISPLAY"), nullptr);
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        if (theirs) {
            // Must stop the test on null, because the next line compares the pointer with a
            // std::string.
            ASSERT_NE(wayland, nullptr);
            EXPECT_EQ(wayland, socket.string());
        } else {
            EXPECT_EQ(wayland, nullptr) << "a socket of root's is not the user's compositor";
        }
    }
}

// The command that opens a page as the console user, made ready before a crash needs it.
TEST_F(CallerDisplay, TheHelpPageOpenerIsPreparedForTheConsoleUser) {
    using sentrel::installer::openURLCommand;
    std::string whyNot;
    // Nobody is at the console yet, but the reason given is the address, so the address is judged
    // before the console user is looked up.
    EXPECT_FALSE(openURLCommand("file:///etc/shadow", whyNot));
    EXPECT_EQ(whyNot, "refusing to open file:///etc/shadow: not a web address");
    EXPECT_FALSE(openURLCommand("https://www.kestrova.com/errors.html", whyNot));
    EXPECT_EQ(whyNot, "failed to open https://www.kestrova.com/errors.html: nobody at the console");

    console_.setActiveUser(account_, "c7", "x11", ":5");
    ::setenv("DISPLAY", ":5", 1);
    auto command = openURLCommand("https://www.kestrova.com/errors.html", whyNot);
    ASSERT_TRUE(command) << whyNot;
    // The command is only compared, never run. setpriv switches to the user's uid, gid and groups
    // before xdg-open starts, and "--" ends setpriv's own options.
    EXPECT_EQ(command->program, "/usr/bin/setpriv");
    const std::string uid = std::to_string(account_.uid), gid = std::to_string(account_.gid);
    EXPECT_EQ(
        command->arguments,
        (std::vector<std::string>{"--reuid=" + uid, "--regid=" + gid, "--init-groups", "--",
                                  "/usr/bin/xdg-open", "https://www.kestrova.com/errors.html"}));
    ASSERT_TRUE(command->environment);
    // The whole list is compared, order included, so a variable slipping in from the elevated
    // process's environment fails the test.
    const std::vector<std::string> expected{
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "HOME=" + account_.home.string(),
        "USER=" + account_.name,
        "LOGNAME=" + account_.name,
        "XDG_RUNTIME_DIR=/run/user/" + uid,
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/" + uid + "/bus",
        "DISPLAY=:5"};
    EXPECT_EQ(*command->environment, expected);
}

}  // namespace
