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
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "Platform/Frontmost.h"
#include "tests/support/ReadLine.h"
#include "tests/support/TempDir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// An empty number names every display: the server takes each cookie of its file whatever the
// number, and the number is not known before the server has chosen it.
bool writeAuthority(const fs::path& file, const std::string& number, const std::string& cookie) {
    FILE* out = std::fopen(file.c_str(), "wb");
    if (!out) return false;
    char host[HOST_NAME_MAX + 1] = {};
    gethostname(host, sizeof host - 1);
    std::string display = number;
    std::string name = "MIT-MAGIC-COOKIE-1";
    Xauth entry{};
    entry.family = FamilyLocal;
    entry.address = host;
    entry.address_length = static_cast<unsigned short>(strlen(host));
    entry.number = display.data();
    entry.number_length = static_cast<unsigned short>(display.size());
    entry.name = name.data();
    entry.name_length = static_cast<unsigned short>(name.size());
    entry.data = const_cast<char*>(cookie.data());
    entry.data_length = static_cast<unsigned short>(cookie.size());
    bool ok = XauWriteAuth(out, &entry) == 1;
    return std::fclose(out) == 0 && ok;
}

class Frontmost : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (access("/usr/bin/Xvfb", X_OK) != 0) return;
        dir = new sentrel::test::TempDir;
        const std::string serverAuthority = (dir->path() / "server").string();
        if (!writeAuthority(serverAuthority, "", cookie)) return;
        // The server picks a free display number itself: tests running side by side never
        // race for one.
        int numberPipe[2];
        if (pipe(numberPipe) != 0) return;
        const std::string fd = std::to_string(numberPipe[1]);
        pid_t child = fork();
        if (child == 0) {
            close(numberPipe[0]);
            execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-auth",
                  serverAuthority.c_str(), "-nolisten", "tcp", "-screen", "0", "64x64x24",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(numberPipe[1]);
        if (child < 0) {
            close(numberPipe[0]);
            return;
        }
        const std::string chosen =
            sentrel::test::readLine(numberPipe[0], std::chrono::seconds(20)).value_or("");
        close(numberPipe[0]);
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
    DisplayAccess explicitAccess() const { return {display, authority}; }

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
    EXPECT_EQ(frontmostProcess(DisplayAccess{display, wrongAuthority}), 0);
    EXPECT_EQ(frontmostProcess(DisplayAccess{display, (dir->path() / "missing").string()}), 0);
    EXPECT_EQ(frontmostProcess(DisplayAccess{":4999", authority}), 0);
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

}  // namespace
}  // namespace platform
