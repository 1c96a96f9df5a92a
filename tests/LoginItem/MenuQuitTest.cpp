// "Quit" from end to end with real processes, in a process namespace of its own so pkill
// sees only them: a stand-in service, a stand-in preferences program and the agent's menu in
// a process named like the agent.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <filesystem>
#include <thread>

#include "LoginItem/AppDelegate.h"
#include "LoginItem/StatusBarMenu.h"
#include "Platform/Task.h"
#include "Platform/XPC.h"
#include "Shared/BuildSettings.h"
#include "Shared/Logging.h"
#include "tests/support/ConsoleSessionFixture.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Ends its process when told to exit; answers nothing else.
class ExitOnRequest : public sentrel::XPCProtocol {
  public:
    void initialize(std::function<void()>) override {}
    void heartBeat(std::function<void(bool)>) override {}
    void getAudioProcs(std::function<void(sentrel::ProcessList)>) override {}
    void getVideoProcs(bool, std::function<void(sentrel::ProcessList)>) override {}
    void updateVideoStatus(std::uint32_t, std::function<void()>) override {}
    void updateAudioStatus(std::uint32_t, std::function<void()>) override {}
    void whitelistProcess(const std::string&, std::int64_t, std::function<void(bool)>) override {}
    void unWhitelistProcess(const std::string&, std::int64_t, std::function<void(bool)>) override {}
    void killProcess(std::int32_t, std::function<void(bool)>) override {}
    // _exit skips the destructors and exit handlers copied from the test process by the fork;
    // status 0 is what the test later looks for.
    void exit() override { ::_exit(0); }
};

class Accept : public platform::xpc::ListenerDelegate {
  public:
    bool shouldAcceptNewConnection(platform::xpc::Listener&,
                                   const std::shared_ptr<platform::xpc::Connection>& c) override {
        c->setExportedObject(std::make_shared<ExitOnRequest>());
        c->resume();
        return true;
    }
};

// Forks the service and returns its pid to the parent; the child never returns from here. It
// writes its byte only after the listener is resumed, so whoever has read that byte can connect. A
// listener that cannot be created ends the child with status 3.
pid_t startService(int readyFd) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_NAME, "SentrelXPC");
    platform::xpc::ListenError error{};
    auto listener = platform::xpc::Listener::create({sentrel::settings::kSocketRoot, 0, 0}, error);
    if (!listener) ::_exit(3);
    listener->setDelegate(std::make_shared<Accept>());
    listener->resume();
    char ready = 1;
    (void)::write(readyFd, &ready, 1);
    // Keeps the local listener alive: leaving the function would destroy it. A handled signal
    // makes pause() return, hence the loop.
    for (;;) ::pause();
}

// The agent: the real menu and the real delegate's termination, in a process whose name
// pkill's pattern matches.
pid_t startAgent(int linesFd) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_NAME, "Sentrel Helper");
    // Each log message becomes one line in the pipe. The plain write() has no buffer of its own,
    // so the _exit at the end loses nothing.
    sentrel::setSyslogSink([linesFd](int, const std::string&, const std::string& message) {
        const std::string line = message + "\n";
        (void)::write(linesFd, line.data(), line.size());
    });
    // QApplication picks its platform when it is constructed, so this has to come first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps references to argc and argv, so they must live as long as it does.
    int argc = 1;
    char name[] = "Sentrel Helper";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    sentrel::AppDelegate delegate(sentrel::SessionSetup{});
    // aboutToQuit is emitted as the event loop ends, so the delegate's termination runs before
    // exec() returns.
    QObject::connect(&app, &QCoreApplication::aboutToQuit,
                     [&delegate] { delegate.applicationWillTerminate(); });
    sentrel::StatusBarMenu menu;  // the product's own commands
    menu.updateStatusItemMenu();
    // A zero timer fires only once the event loop runs; a quit asked for before exec() would have
    // no effect.
    QTimer::singleShot(0, [&menu] {
        for (QAction* action : menu.menu()->actions())
            if (action->text() == "Quit") action->trigger();
    });
    int status = app.exec();
    ::_exit(status == 0 ? 0 : 4);
}

// Polls every 20ms until the child has ended and leaves its wait status in status. After the
// timeout it kills and reaps the child, so none is left behind, and returns false.
bool waitForExit(pid_t pid, int& status, std::chrono::seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        // With WNOHANG the result is 0 while the child still runs, so only its own pid means it
        // has ended.
        if (::waitpid(pid, &status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
}

}  // namespace

TEST(MenuQuit, EndsTheServiceAndThePreferencesProgramAndTheAgentEndsNormally) {
    if (!sentrel::test::inPrivateNamespace()) GTEST_SKIP() << "needs root in the test namespace";
    std::string error;
    // The socket root is a fixed path, so an empty tmpfs over it gives the service a place of its
    // own.
    ASSERT_TRUE(sentrel::test::mountTmpfs(sentrel::settings::kSocketRoot, error)) << error;

    int ready[2];
    int lines[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(lines), 0);
    pid_t service = startService(ready[1]);
    char byte = 0;
    // Blocks until the service listens; otherwise the agent could quit before there was anyone to
    // tell.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);

    // The preferences program: any program under the product's name.
    sentrel::test::TempDir dir;
    // A program's process name comes from its file name, so this copy of sleep is found as
    // "Sentrel".
    fs::copy_file("/bin/sleep", dir / "Sentrel");
    platform::SpawnOptions options;
    // The test waits for this child itself, to see how it ended; a reaper elsewhere would take the
    // status away.
    options.reap = false;
    pid_t preferences = platform::spawnProgram((dir / "Sentrel").string(), {"600"}, options).pid;
    ASSERT_GT(preferences, 0);

    pid_t agent = startAgent(lines[1]);
    ::close(lines[1]);

    int status = 0;
    ASSERT_TRUE(waitForExit(agent, status, 30s));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the agent did not end normally: " << (WIFSIGNALED(status) ? "signal " : "status ")
        << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));

    std::string logged;
    char buffer[512];
    // End of file comes once the last copy of the write end is closed. The test closed its own
    // above, and the children's copies go when they end.
    for (ssize_t n; (n = ::read(lines[0], buffer, sizeof buffer)) > 0;) logged.append(buffer, n);
    // Compared as a whole, so a missing, extra or reordered line fails as well.
    EXPECT_EQ(logged, "Sentrel ending\nlogging deinitialized (login item)\n");

    ASSERT_TRUE(waitForExit(service, status, 5s));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the service was not told to exit: " << status;
    ASSERT_TRUE(waitForExit(preferences, status, 5s));
    // sleep had 600 seconds to go, so it was ended from outside; SIGTERM is what pkill sends by
    // default.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}
