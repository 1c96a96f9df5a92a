// Runs against a private Xvfb server that demands a cookie; the test plays the window
// manager by setting _NET_ACTIVE_WINDOW itself.
// gtest before Xlib: Xlib's macros (None, Bool, Status) would break gtest's headers.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xauth.h>
// clang-format on
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "Platform/Frontmost.h"
#include "Platform/SessionDisplay.h"
#include "tests/support/ReadLine.h"
#include "tests/support/TempDir.h"
#include "tests/support/XAuthorityFile.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// An empty number names every display: the server takes each cookie of its file whatever the
// number, and the number is not known before the server has chosen it.
bool writeAuthority(const fs::path& file, const std::string& number, const std::string& cookie) {
    return sentrel::test::writeXAuthority(file, number, cookie);
}

class Frontmost : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (access("/usr/bin/Xvfb", X_OK) != 0) return;
        dir = new sentrel::test::TempDir;
        const std::string serverAuthority = (dir->path() / "server").string();
        if (!writeAuthority(serverAuthority, "", cookie)) return;
        pid_t child = -1;
        const std::string chosen = sentrel::test::startCookieXServer(serverAuthority, child);
        if (child <= 0) return;
        authority = (dir->path() / "auth").string();
        wrongAuthority = (dir->path() / "wrong").string();
        if (chosen.empty() || !writeAuthority(authority, chosen, cookie) ||
            !writeAuthority(wrongAuthority, chosen, "0123456789abcdef")) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            return;
        }
        display = ":" + chosen;
        server = child;
    }
    static void TearDownTestSuite() {
        if (server > 0) {
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
        }
        delete dir;
    }
    void SetUp() override {
        if (server <= 0) GTEST_SKIP() << "no Xvfb";
        XSetAuthorization(const_cast<char*>("MIT-MAGIC-COOKIE-1"), 18,
                          const_cast<char*>(cookie.data()), static_cast<int>(cookie.size()));
        x = XOpenDisplay(display.c_str());
        XSetAuthorization(nullptr, 0, nullptr, 0);
        ASSERT_NE(x, nullptr);
        root = DefaultRootWindow(x);
    }
    void TearDown() override {
        if (x) XCloseDisplay(x);
    }
    Window windowWithPid(std::optional<long> pid) {
        Window w = XCreateSimpleWindow(x, root, 0, 0, 10, 10, 0, 0, 0);
        if (pid) {
            XChangeProperty(x, w, XInternAtom(x, "_NET_WM_PID", False), XA_CARDINAL, 32,
                            PropModeReplace, reinterpret_cast<unsigned char*>(&*pid), 1);
        }
        return w;
    }
    void activate(Window w) {
        long value = static_cast<long>(w);
        XChangeProperty(x, root, XInternAtom(x, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                        PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
        XSync(x, False);
    }
    DisplayAccess explicitAccess() const { return {display, authority, std::nullopt}; }

    static inline sentrel::test::TempDir* dir = nullptr;
    static inline pid_t server = -1;
    static inline std::string display;
    static inline std::string authority;
    static inline std::string wrongAuthority;
    static inline const std::string cookie = "sentrel-cookie-1";
    Display* x = nullptr;
    Window root = 0;
};

TEST_F(Frontmost, TheActiveWindowsPidThroughAnExplicitDisplay) {
    activate(windowWithPid(4242));
    EXPECT_EQ(frontmostProcess(explicitAccess()), 4242);
    // Without the right cookie the server refuses us, which is simply no answer.
    EXPECT_EQ(frontmostProcess(DisplayAccess{display, wrongAuthority, std::nullopt}), 0);
    EXPECT_EQ(
        frontmostProcess(DisplayAccess{display, (dir->path() / "missing").string(), std::nullopt}),
        0);
    EXPECT_EQ(frontmostProcess(DisplayAccess{":4999", authority, std::nullopt}), 0);
}

TEST_F(Frontmost, NoUsableActiveWindowIsZeroAndNeverFatal) {
    activate(windowWithPid(std::nullopt));
    EXPECT_EQ(frontmostProcess(explicitAccess()), 0);
    // A window id that does not exist draws an X error, which must not end the process.
    activate(static_cast<Window>(0x7fff0001));
    EXPECT_EQ(frontmostProcess(explicitAccess()), 0);
    activate(None);
    EXPECT_EQ(frontmostProcess(explicitAccess()), 0);
}

TEST_F(Frontmost, WithoutAnExplicitDisplayItUsesTheProcessEnvironment) {
    activate(windowWithPid(777));
    setenv("DISPLAY", display.c_str(), 1);
    setenv("XAUTHORITY", authority.c_str(), 1);
    EXPECT_EQ(frontmostProcess(), 777);
    unsetenv("DISPLAY");
    EXPECT_EQ(frontmostProcess(), 0);
    unsetenv("XAUTHORITY");
}

// A privileged caller reads a user's authority file with that user's rights, and only theirs.
TEST_F(Frontmost, AnOwnersAuthorityFileIsReadOnlyWhenItIsTheirs) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the file to another user";
    activate(windowWithPid(5151));
    constexpr uid_t kUser = 47001;  // no account needed
    sentrel::test::TempDir home;
    ASSERT_EQ(chmod(home.path().c_str(), 0755), 0);
    const fs::path file = home / ".Xauthority";
    fs::copy_file(authority, file);
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    const DisplayAccess asUser{display, file.string(), kUser};

    // Root's file is not the user's, readable as it is.
    EXPECT_EQ(frontmostProcess(asUser), 0);
    ASSERT_EQ(chown(file.c_str(), kUser, kUser), 0);
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    EXPECT_EQ(frontmostProcess(asUser), 5151);
    EXPECT_EQ(readXAuthorityCookie(file.string(), display, uid_t{47002}), std::vector<char>{});
    // A link of the user's to it is never followed.
    const fs::path link = home / "link";
    fs::create_symlink(file, link);
    EXPECT_EQ(frontmostProcess(DisplayAccess{display, link.string(), kUser}), 0);
    // A file of theirs in a folder they cannot enter stays out of reach.
    ASSERT_EQ(chmod(home.path().c_str(), 0700), 0);
    EXPECT_EQ(frontmostProcess(asUser), 0);
    ASSERT_EQ(chmod(home.path().c_str(), 0755), 0);
}

}  // namespace

// Where the console user's authority file is looked for, as a privileged caller sees it.
TEST(SessionDisplayAccess, FindsTheUsersOwnFileAndNothingPlantedOrLinked) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
    constexpr uid_t kUser = 47003;  // no account, so no home folder to fall back on
    const ConsoleSession session{"c1", kUser, "x11", ":7"};
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;  // given the user's runtime folder
        std::optional<std::string> expected;        // relative to it
    };
    auto own = [](const fs::path& path) {
        sentrel::test::writeFile(path, "x");
        ASSERT_EQ(lchown(path.c_str(), kUser, kUser), 0);
    };
    auto ownFolder = [](const fs::path& path) {
        fs::create_directories(path);
        ASSERT_EQ(lchown(path.c_str(), kUser, kUser), 0);
    };
    const std::vector<Case> cases = {
        {"the display manager's file first",
         [&](const fs::path& r) {
             ownFolder(r / "gdm");
             own(r / "gdm/Xauthority");
             own(r / "xauth_AbCd");
         },
         "gdm/Xauthority"},
        {"a session's own file", [&](const fs::path& r) { own(r / "xauth_AbCd"); }, "xauth_AbCd"},
        {"a file of root's",
         [&](const fs::path& r) { sentrel::test::writeFile(r / "xauth_r", "x"); }, std::nullopt},
        {"a link",
         [&](const fs::path& r) {
             own(r / "target");
             fs::create_symlink(r / "target", r / "xauth_link");
             ASSERT_EQ(lchown((r / "xauth_link").c_str(), kUser, kUser), 0);
         },
         std::nullopt},
        {"a linked folder",
         [&](const fs::path& r) {
             ownFolder(r / "real");
             own(r / "real/Xauthority");
             fs::create_symlink(r / "real", r / "gdm");
             ASSERT_EQ(lchown((r / "gdm").c_str(), kUser, kUser), 0);
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        sentrel::test::TempDir root;
        const fs::path runtime = root / std::to_string(kUser);
        ownFolder(runtime);
        c.make(runtime);
        auto access = sessionDisplayAccess(session, root.path().string());
        ASSERT_TRUE(access) << c.what;
        EXPECT_EQ(access->display, ":7");
        EXPECT_EQ(access->owner, std::optional<uid_t>(kUser));
        const std::optional<std::string> expected =
            c.expected ? std::optional<std::string>((runtime / *c.expected).string())
                       : std::nullopt;
        EXPECT_EQ(access->xauthority, expected) << c.what;
    }
    // A runtime folder that is a link is not the user's, and a session without a display
    // gives nothing to reach.
    sentrel::test::TempDir root;
    fs::create_directories(root / "elsewhere");
    ASSERT_EQ(chown((root / "elsewhere").c_str(), kUser, kUser), 0);
    own(root / "elsewhere/xauth_AbCd");
    fs::create_symlink(root / "elsewhere", root / std::to_string(kUser));
    auto linked = sessionDisplayAccess(session, root.path().string());
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->xauthority, std::nullopt);
    EXPECT_EQ(sessionDisplayAccess(ConsoleSession{"c2", kUser, "tty", std::nullopt},
                                   root.path().string()),
              std::nullopt);
}

}  // namespace platform
