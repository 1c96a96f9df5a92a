// The installer's window as pkexec leaves it: root, the user's display, no session bus. It
// must not start a bus of its own on that display, and nothing it starts may outlive it.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "Platform/Processes.h"
#include "Platform/Task.h"
#include "tests/Installer/InstallerSandbox.h"
#include "tests/support/ReadLine.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sentrel::test::waitUntil;

namespace {

std::string commandOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Everything running in the test's process namespace. The test is the namespace's first
// process, so what the installer leaves when it ends comes back to it: reap what has ended,
// for a process that ended is not one left behind.
std::set<pid_t> processes() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    auto pids = platform::proc::listProcesses();
    return {pids.begin(), pids.end()};
}

bool hasWindow(const std::string& display) {
    platform::SpawnOptions options;
    options.captureOutput = true;
    options.environment = std::vector<std::string>{"DISPLAY=" + display};
    auto r = platform::spawnProgram("/usr/bin/xdotool", {"search", "--name", "."}, options);
    return r.launched && !r.output.empty();
}

class InstallerWindowSession : public sentrel::test::InstallerSandbox {};

}  // namespace

TEST_F(InstallerWindowSession, StartsNoBusAndLeavesNoProcessBehind) {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/dbus-launch"})
        if (!fs::exists(tool)) GTEST_SKIP() << "needs " << tool;
    std::string error;
    fs::create_directories("/tmp/.X11-unix");
    ASSERT_TRUE(sentrel::test::mountTmpfs("/tmp/.X11-unix", error, "mode=1777")) << error;
    int displayPipe[2];
    ASSERT_EQ(::pipe(displayPipe), 0);
    platform::SpawnOptions xOptions;
    xOptions.reap = false;
    xOptions.discardOutput = true;
    // -noreset: each look for the window is a client that leaves, and a server that resets
    // when its last client leaves can refuse the installer connecting just then.
    auto xvfb = platform::spawnProgram("/usr/bin/Xvfb",
                                       {"-displayfd", std::to_string(displayPipe[1]), "-screen",
                                        "0", "800x600x24", "-nolisten", "tcp", "-noreset"},
                                       xOptions);
    ::close(displayPipe[1]);
    const auto number = sentrel::test::readLine(displayPipe[0], 20s);
    ::close(displayPipe[0]);
    ASSERT_TRUE(number && !number->empty()) << "Xvfb did not start";
    const std::string display = ":" + *number;
    const std::set<pid_t> before = processes();

    // What the installer says goes to a file, so a window that never comes can be explained.
    char logPath[] = "/tmp/sentrel-installer-window-XXXXXX";
    const int log = ::mkstemp(logPath);
    ASSERT_GE(log, 0);
    ::unlink(logPath);
    platform::SpawnOptions options;
    options.reap = false;
    options.passFds = {{log, 1}, {log, 2}};
    options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/root",
                                                   "DISPLAY=" + display, "LANG=C.UTF-8"};
    auto installer = platform::spawnProgram(SENTREL_INSTALLER_EXECUTABLE, {}, options);
    ASSERT_TRUE(installer.launched);
    // A loaded machine with the sanitizers' build can take its time over the first window.
    const bool shown = waitUntil([&] { return hasWindow(display); }, 120s);
    if (!shown) {
        std::string said(64 * 1024, '\0');
        const ssize_t n = ::pread(log, said.data(), said.size(), 0);
        said.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        int status = 0;
        const bool running = ::waitpid(installer.pid, &status, WNOHANG) == 0;
        ::close(log);
        FAIL() << "no installer window; the installer " << (running ? "still runs" : "ended")
               << "; it said:\n"
               << said;
    }
    ::close(log);
    // Time for whatever the toolkit does on its first turns of the event loop.
    std::this_thread::sleep_for(1500ms);
    for (pid_t pid : processes()) {
        const std::string name = commandOf(pid);
        EXPECT_TRUE(name != "dbus-daemon" && name != "dbus-launch") << name << " " << pid;
    }

    ::kill(installer.pid, SIGTERM);
    ASSERT_TRUE(platform::waitOrKill(installer.pid, 10s));
    std::this_thread::sleep_for(500ms);
    for (pid_t pid : processes())
        EXPECT_TRUE(before.count(pid)) << "left behind: " << pid << " " << commandOf(pid);

    ::kill(xvfb.pid, SIGTERM);
    platform::waitOrKill(xvfb.pid, 5s);
}
