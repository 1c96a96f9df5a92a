#pragma once
// Brings the agent up in a fixed order and closes the activity log at the end.

#include <QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "LoginItem/AlertSink.h"
#include "LoginItem/Preferences.h"
#include "LoginItem/SessionEnvironment.h"
#include "LoginItem/StatusBarMenu.h"

namespace sentrel {

namespace gui {
class InfoWindowController;
}

class AppDelegate : public QObject {
    Q_OBJECT

  public:
    // The pieces start-up brings up; the defaults are the real ones.
    struct Services {
        std::function<std::optional<Preferences>()> preferences = &Preferences::forCurrentUser;
        std::function<std::shared_ptr<StatusBarMenu>()> makeStatusBarMenu = [] {
            return std::make_shared<StatusBarMenu>();
        };
        std::chrono::milliseconds updateDelay{60000};
        // isNewVersion: 1 newer, 0 current, -1 failed; fills in the latest version.
        std::function<int(std::string&)> isNewVersion;
        // Shows the update window with its text, main thread; then runs it modally.
        std::function<void(const std::string& message)> showUpdateWindow;
        // Starts the heartbeat; the delegate owns what it returns, and its end stops the beats.
        std::function<std::shared_ptr<void>()> startHeartbeat;
        // Where the monitor's alerts go; empty: none yet.
        std::function<std::shared_ptr<AlertSink>()> makeAlertSink;
        // Creates the monitor, hands it the menu (none when headless) and starts it; the
        // delegate owns what it returns.
        std::function<std::shared_ptr<void>(std::shared_ptr<StatusBarMenu> menu)> startMonitor;
        // The end on a termination signal: `exit` to the service, a short grace, then the
        // application's normal termination.
        std::function<void()> sendExit;
        std::chrono::milliseconds exitGrace{100};
        std::function<void()> terminate;
        // Takes the agent's alerts still on screen out of the notification centre.
        std::function<void()> withdrawAlerts;
    };

    explicit AppDelegate(SessionSetup session);
    AppDelegate(SessionSetup session, Services services);
    ~AppDelegate() override;

    // The delegate of the running agent, for the monitor's menu refreshes; nullptr when none.
    static AppDelegate* shared();

    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    // SIGTERM, SIGINT or SIGHUP: what Quit does, but for signalling the product's other
    // processes, which the sender of the signal is already ending.
    void terminateOnSignal();
    void loadStatusBar();
    // One update check; runs on the global queue.
    void isThereAnUpdate();
    // Main thread: the update window with the message, then its modal session.
    void showUpdateWindow(const std::string& message);

    StatusBarMenu* statusBarMenuController() const { return statusBarMenuController_.get(); }
    bool monitorStarted() const { return avMonitor_ != nullptr; }
    bool heartbeatStarted() const { return heartbeatStarted_; }

  private:
    SessionSetup session_;
    Services services_;
    std::shared_ptr<StatusBarMenu> statusBarMenuController_;
    std::shared_ptr<void> avMonitor_;
    std::shared_ptr<void> heartbeat_;
    std::shared_ptr<gui::InfoWindowController> infoWindowController_;
    bool heartbeatStarted_ = false;
    bool terminating_ = false;
    // Lets delayed work find out whether the delegate is still there.
    std::shared_ptr<AppDelegate*> self_ = std::make_shared<AppDelegate*>(this);
};

}  // namespace sentrel
