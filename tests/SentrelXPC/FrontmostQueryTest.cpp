// The frontmost query through the real helper, as root inside the private namespace: the
// helper asks the console user's display as that user, with their cookie and no environment,
// and a display that accepts connections but never answers costs a query no more than the
// helper's limit, after which the enumerator serves the next status update at once.

// gtest before Xlib: Xlib's macros (None, Bool, Status) would break gtest's headers.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xauth.h>
// clang-format on
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include "Platform/Processes.h"
#include "Platform/UniqueFd.h"
#include "SentrelXPC/Enumerator.h"
#include "SentrelXPC/FrontmostQuery.h"
#include "tests/support/ConsoleSessionFixture.h"
#include "tests/support/EnumeratorDoubles.h"
#include "tests/support/ReadLine.h"
#include "tests/support/TempDir.h"
#include "tests/support/XAuthorityFile.h"

namespace sentrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kHelper = SENTREL_FRONTMOST_HELPER;
const std::string kCookie = "sentrel-cookie-2";

TEST(FrontmostReply, OneDecimalLineOrNothing) {
    const struct {
        const char* text;
        std::optional<pid_t> pid;
    } cases[] = {
        {"4242\n", 4242},           {"0\n", 0},
        {"2147483647\n", INT_MAX},  {"2147483648\n", std::nullopt},
        {"42", std::nullopt},       {"\n", std::nullopt},
        {"-1\n", std::nullopt},     {" 42\n", std::nullopt},
        {"42\n42\n", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseFrontmostReply(c.text), c.pid) << c.text;
}

// An authority entry for the display number (empty: every display).
bool writeAuthority(const fs::path& file, const std::string& number) {
    return test::writeXAuthority(file, number, kCookie);
}

// A display that takes connections and never says a word: a listening abstract socket where
// Xlib looks first, whose connections are never even accepted.
struct SilentDisplay {
    platform::UniqueFd socket;
    std::string display;
    SilentDisplay() {
        for (int number = 4100 + getpid() % 500; number < 4700; ++number) {
            platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
            std::memcpy(address.sun_path + 1, name.data(), name.size());
            const auto length =
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
            if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                ::listen(fd.get(), 64) == 0) {
                socket = std::move(fd);
                display = ":" + std::to_string(number);
                return;
            }
        }
    }
};

// The running helper processes.
std::vector<pid_t> helpersRunning() {
    std::vector<pid_t> found;
    for (const pid_t pid : platform::proc::listProcesses())
        if (platform::proc::executablePath(pid) == kHelper) found.push_back(pid);
    return found;
}

class FrontmostHelper : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::inPrivateNamespace()) GTEST_SKIP() << "needs root in the test namespace";
        ASSERT_TRUE(console.ok()) << console.error();
        std::string error;
        auto made = test::createTestAccount("sentrel-front", error);
        ASSERT_TRUE(made) << error;
        account = *made;
    }
    void TearDown() override {
        if (x) XCloseDisplay(x);
        if (server > 0) {
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
        }
        std::error_code ec;
        if (!account.home.empty()) fs::remove(account.home / ".Xauthority", ec);
    }

    // Xvfb demanding the cookie; the test plays the window manager.
    bool startDisplay() {
        const fs::path serverAuthority = dir / "server";
        if (!writeAuthority(serverAuthority, "")) return false;
        const std::string number = test::startCookieXServer(serverAuthority, server);
        if (number.empty()) return false;
        display = ":" + number;
        XSetAuthorization(const_cast<char*>("MIT-MAGIC-COOKIE-1"), 18,
                          const_cast<char*>(kCookie.data()), static_cast<int>(kCookie.size()));
        x = XOpenDisplay(display.c_str());
        XSetAuthorization(nullptr, 0, nullptr, 0);
        return x != nullptr;
    }
    void activateWindowOf(long pid) {
        const Window root = DefaultRootWindow(x);
        const Window w = XCreateSimpleWindow(x, root, 0, 0, 10, 10, 0, 0, 0);
        XChangeProperty(x, w, XInternAtom(x, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
        long value = static_cast<long>(w);
        XChangeProperty(x, root, XInternAtom(x, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                        PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
        XSync(x, False);
    }
    // The user's own cookie file in their home, where the helper finds it as them.
    void giveUserTheCookie() {
        const fs::path file = account.home / ".Xauthority";
        ASSERT_TRUE(writeAuthority(file, display.substr(1)));
        ASSERT_EQ(chown(file.c_str(), account.uid, account.gid), 0);
        ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    }

    test::ConsoleSessionFixture console;
    test::TestAccount account;
    test::TempDir dir;
    pid_t server = -1;
    std::string display;
    Display* x = nullptr;
};

TEST_F(FrontmostHelper, AsksTheConsoleUsersDisplayWithTheirCookie) {
    if (!startDisplay()) GTEST_SKIP() << "no Xvfb";
    activateWindowOf(4242);
    console.setActiveUser(account, "c1", "x11", display);
    // Without the user's cookie the display refuses the helper: no answer.
    EXPECT_EQ(frontmostApplication(kHelper), 0);
    giveUserTheCookie();
    EXPECT_EQ(frontmostApplication(kHelper), 4242);
    // Nobody at the console, or a session without a display: nothing to ask.
    console.setActiveUser(account, "c1", "wayland", std::nullopt);
    EXPECT_EQ(frontmostApplication(kHelper), 0);
    console.clearActiveUser();
    EXPECT_EQ(frontmostApplication(kHelper), 0);
    EXPECT_EQ(frontmostApplication(""), 0);
}

TEST_F(FrontmostHelper, ASilentDisplayCostsAQueryAtMostTheHelpersLimit) {
    SilentDisplay silent;
    ASSERT_FALSE(silent.display.empty());
    console.setActiveUser(account, "c1", "x11", silent.display);

    test::FakeSystem fake;
    const EnumeratorProfile profile = originalProfile();
    constexpr pid_t kAssistant = 50;
    fake.addProcess(kAssistant, profile.cameraAssistantPaths[0]);
    EnumeratorConfig config;
    config.profile = profile;
    config.portListerPath = test::kFakeLister;
    config.samplerPath = test::kFakeSampler;
    config.system = fake.system();
    constexpr auto kLimit = 1500ms;
    config.system.frontmostApplication = [] { return frontmostApplication(kHelper, kLimit); };
    config.reportFolder = dir.path();
    Enumerator enumerator(std::move(config));

    const auto start = Clock::now();
    auto query = std::async(std::launch::async, [&] { return enumerator.enumVideoProcs(false); });
    // While it waits on the display, the helper is the console user with no environment.
    std::vector<pid_t> helpers;
    for (int i = 0; i < 100 && helpers.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        helpers = helpersRunning();
    }
    ASSERT_EQ(helpers.size(), 1u);
    // It starts as root and becomes the user before it asks anything: give a slow start (the
    // sanitizers') the moment that takes.
    for (int i = 0; i < 100 && platform::proc::effectiveUid(helpers[0]) != account.uid; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(platform::proc::effectiveUid(helpers[0]), account.uid);
    std::ifstream environ("/proc/" + std::to_string(helpers[0]) + "/environ");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(environ), {}), "");

    // A status update behind the query waits only for the helper's limit.
    enumerator.updateVideoStatus(true);
    const auto waited = Clock::now() - start;
    EXPECT_EQ(query.get(), std::vector<pid_t>{});
    EXPECT_LT(waited, kLimit + 5s);
    EXPECT_GE(waited, kLimit - 100ms);
    EXPECT_TRUE(helpersRunning().empty());
    // And the next one is served at once.
    const auto next = Clock::now();
    enumerator.updateVideoStatus(false);
    EXPECT_LT(Clock::now() - next, 1s);
}

}  // namespace
}  // namespace sentrel
