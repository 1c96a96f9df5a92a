// The agent's start-up order and termination, in process under the offscreen platform.

#include <syslog.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QMetaObject>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "LoginItem/AppDelegate.h"
#include "Platform/Dispatch.h"
#include "Shared/Logging.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
namespace plist = platform::plist;
using namespace std::chrono_literals;
using sentrel::AppDelegate;
using sentrel::test::TempDir;

namespace {

// Drives AppDelegate through launch and termination with its outside services replaced by counters
// and recorders. The fixture sends log output to lines_ and keeps preferences and log files under
// a temporary home, so a test writes preferences, builds a delegate, launches it and compares what
// was recorded. Work put on the main queue runs only while the Qt event loop turns, so tests that
// expect it call spin() before checking. The recorded lines and messages share one mutex, and the
// call counts are atomic.
struct Line {
    int priority;
    std::string prefix;
    std::string message;
};

class AgentStartup : public ::testing::Test {
  protected:
    // Runs once for the whole suite, as a process can hold only one QApplication. The platform
    // variable must be set before the application is constructed. The arguments are static because
    // Qt keeps referring to them for as long as the application lives.
    static void SetUpTestSuite() {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "agent_startup_tests";
        static char* argv[] = {name, nullptr};
        static QApplication app(argc, argv);
        platform::dispatch::markMainThread();
        // Queued even when posted from the main thread, so a block does not run inside the call
        // that posts it but at a later turn of the event loop.
        platform::dispatch::setMainQueueDriver([](platform::dispatch::Block block) {
            QMetaObject::invokeMethod(qApp, std::move(block), Qt::QueuedConnection);
        });
    }

    void SetUp() override {
        sentrel::setLogHomeForTesting(home_.path().c_str());
        sentrel::setSyslogSink(
            [this](int priority, const std::string& prefix, const std::string& message) {
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.push_back({priority, prefix, message});
            });
    }
    // Logging is shut down while the sink is still installed. The sink captures this fixture, so
    // it has to be replaced before the fixture is destroyed.
    void TearDown() override {
        sentrel::deinitLogging();
        sentrel::setSyslogSink({});
        sentrel::setLogHomeForTesting(nullptr);
    }

    void writePrefs(const plist::Dictionary& prefs) {
        ASSERT_TRUE(plist::writeFileAtomically(prefsPath(), plist::Value(prefs)));
    }
    fs::path prefsPath() const { return home_ / "prefs.plist"; }
    fs::path logFolder() const {
        return home_.path() / "Library/Application Support/Kestrova/Sentrel";
    }

    // Without a console user the session stays default-constructed, which is the state the idle
    // test needs. The services capture this, so a delegate must not outlive the fixture.
    std::unique_ptr<AppDelegate> makeDelegate(bool consoleUser = true) {
        sentrel::SessionSetup session;
        if (consoleUser) {
            session.user = {"me", 1000u, 1000u};
            session.dropped = true;
        }
        AppDelegate::Services services;
        services.preferences = [this] { return sentrel::Preferences(prefsPath()); };
        // No delay, so a requested update check falls well within the time the tests spin.
        services.updateDelay = 0ms;
        services.isNewVersion = [this](std::string& latest) {
            ++updateChecks_;
            latest = latestVersion_;
            return updateAnswer_;
        };
        services.showUpdateWindow = [this](const std::string& message) {
            // The window is user interface, so the result of the check has to be back on the main
            // thread by now.
            EXPECT_TRUE(platform::dispatch::isMainThread());
            std::lock_guard<std::mutex> lock(mutex_);
            updateMessages_.push_back(message);
        };
        // Only the call is counted; the handle is empty, so there is nothing to keep alive or
        // stop.
        services.startHeartbeat = [this] {
            ++heartbeats_;
            return std::shared_ptr<void>();
        };
        services.startMonitor = [this](std::shared_ptr<sentrel::StatusBarMenu>) {
            ++monitors_;
            return std::make_shared<int>(0);
        };
        return std::make_unique<AppDelegate>(std::move(session), std::move(services));
    }

    // Runs the event loop for a while so queued and delayed work can land.
    static void spin(std::chrono::milliseconds time) {
        const auto end = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < end) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            std::this_thread::sleep_for(5ms);
        }
    }

    // Returns a copy taken under the lock, so the caller can walk it while more lines arrive.
    std::vector<Line> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& line : lines()) out.push_back(line.message);
        return out;
    }

    TempDir home_;
    std::mutex mutex_;
    std::vector<Line> lines_;
    std::vector<std::string> updateMessages_;
    std::atomic<int> updateChecks_{0};
    std::atomic<int> heartbeats_{0};
    std::atomic<int> monitors_{0};
    // What the faked check returns: 1 for a newer version; 0 and -1 must not open the window.
    int updateAnswer_ = 0;
    std::string latestVersion_ = "1.0.0";
};

}  // namespace

TEST_F(AgentStartup, ThePreferencesDecideTheTrayItemAndTheUpdateCheck) {
    struct Case {
        const char* name;
        std::optional<plist::Dictionary> prefs;  // nullopt: no file
        bool trayItem;
        int updateChecks;
    };
    // Keys left out count as false. The "headless" row therefore expects no tray item and no
    // update check, yet the heartbeat and the monitor still start as in the other rows.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, true, 0},
        {"empty", plist::Dictionary{}, true, 0},
        {"headless", plist::Dictionary{{"runHeadless", true}}, false, 0},
        {"updates", plist::Dictionary{{"check4Updates", true}}, true, 1},
        {"updates off", plist::Dictionary{{"check4Updates", false}}, true, 0},
    };
    for (const auto& c : cases) {
        // Clears the previous row's file; removing a file that is not there is no error, so the
        // first row passes too.
        fs::remove(prefsPath());
        if (c.prefs) writePrefs(*c.prefs);
        updateChecks_ = 0;
        heartbeats_ = 0;
        monitors_ = 0;
        auto delegate = makeDelegate();
        delegate->applicationDidFinishLaunching();
        spin(150ms);
        EXPECT_EQ(delegate->statusBarMenuController() != nullptr, c.trayItem) << c.name;
        if (c.trayItem) {
            EXPECT_NE(delegate->statusBarMenuController()->statusItem(), nullptr);
        }
        EXPECT_EQ(updateChecks_, c.updateChecks) << c.name;
        EXPECT_EQ(heartbeats_, 1) << c.name;
        EXPECT_EQ(monitors_, 1) << c.name;
        EXPECT_TRUE(delegate->monitorStarted()) << c.name;
        // No row sets logActivity, so no log file may appear.
        EXPECT_FALSE(fs::exists(logFolder() / "Sentrel.log")) << c.name;
    }
}

// Shows the order of start-up by breaking it in the middle. The log folder is never created, so
// opening the log fails: the tray item and the update check come before that point, the heartbeat
// and the monitor after it.
TEST_F(AgentStartup, AMissingLogFolderStopsStartUpAfterTheTrayItem) {
    writePrefs({{"logActivity", true}, {"check4Updates", true}});
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    spin(150ms);

    const std::string path = (logFolder() / "Sentrel.log").string();
    auto logged = lines();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].priority, LOG_ERR);
    EXPECT_EQ(logged[0].message, "failed to get log file handle to " + path);
    EXPECT_EQ(logged[1].priority, LOG_ERR);
    EXPECT_EQ(logged[1].message, "failed to init logging");
    EXPECT_NE(logged[1].prefix.find(" ERROR"), std::string::npos);

    EXPECT_NE(delegate->statusBarMenuController(), nullptr);
    EXPECT_EQ(updateChecks_, 1);  // still pending, and it runs
    EXPECT_EQ(heartbeats_, 0);
    EXPECT_EQ(monitors_, 0);
    EXPECT_FALSE(delegate->monitorStarted());
}

TEST_F(AgentStartup, TerminationWritesExactlyTwoClosingLinesThenClosesTheFile) {
    // Start-up does not create this folder itself, so without it the launch would stop at logging.
    fs::create_directories(logFolder());
    writePrefs({{"logActivity", true}});
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"logging intialized (login item)", "Sentrel starting"}));
    // Drops the two start lines, so the count below covers termination alone.
    lines_.clear();

    delegate->applicationWillTerminate();
    auto closing = lines();
    ASSERT_EQ(closing.size(), 2u);
    EXPECT_EQ(closing[0].message, "Sentrel ending");
    EXPECT_EQ(closing[1].message, "logging deinitialized (login item)");
    for (const auto& line : closing) EXPECT_EQ(line.priority, LOG_DEBUG);

    // Asks for the file explicitly after logging has ended. The comparison with exactly four lines
    // below proves that it was not written.
    sentrel::logMsg(LOG_DEBUG | sentrel::LOG_TO_FILE, "after the end");
    const std::string file = sentrel::test::readFile(logFolder() / "Sentrel.log");
    std::vector<std::string> fileLines;
    for (std::size_t start = 0, end; (end = file.find('\n', start)) != std::string::npos;
         start = end + 1) {
        const std::string line = file.substr(start, end - start);
        // Cuts at the first ": ", so "<date>: Sentrel ending" becomes "Sentrel ending".
        fileLines.push_back(line.substr(line.find(": ") + 2));  // after the date
    }
    EXPECT_EQ(fileLines,
              (std::vector<std::string>{"logging intialized (login item)", "Sentrel starting",
                                        "Sentrel ending", "logging deinitialized (login item)"}));
}

// The update check is switched on in the preferences, so a count of 0 shows that the missing user
// stops the launch before they take effect.
TEST_F(AgentStartup, NobodyAtTheConsoleLeavesTheAgentIdle) {
    writePrefs({{"check4Updates", true}});
    auto delegate = makeDelegate(false);
    delegate->applicationDidFinishLaunching();
    spin(100ms);
    EXPECT_EQ(messages(), std::vector<std::string>{"failed to determine logged-in user"});
    EXPECT_EQ(delegate->statusBarMenuController(), nullptr);
    EXPECT_EQ(updateChecks_, 0);
    EXPECT_EQ(heartbeats_, 0);
    EXPECT_EQ(monitors_, 0);
}

TEST_F(AgentStartup, OnlyANewerVersionShowsTheUpdateWindow) {
    writePrefs({{"check4Updates", true}});
    for (int answer : {0, -1, 1}) {
        updateAnswer_ = answer;
        // The string carries a version only when the answer is 1; otherwise it holds an error
        // text, which must not reach the window.
        latestVersion_ = answer == 1 ? "2.3.4" : "failed to get latest version";
        updateMessages_.clear();
        auto delegate = makeDelegate();
        delegate->applicationDidFinishLaunching();
        spin(200ms);
        if (answer == 1) {
            EXPECT_EQ(updateMessages_,
                      std::vector<std::string>{"a new version (2.3.4) is available!"});
        } else {
            EXPECT_TRUE(updateMessages_.empty()) << answer;
        }
    }
}
