/*
 * Carries the agent from launch to exit through the functions in Services, with defaults put in
 * place at construction. Launch checks the session first, then sets up the menu, the delayed
 * update check, the log, the heartbeat and the monitor, so an early return leaves out whatever
 * comes after it. The update check works on the global queue and hands its message back to the
 * main queue for display. Such queued work holds a weak pointer to self_ and does nothing once
 * that has expired.
 */
#include "LoginItem/AppDelegate.h"

#include <syslog.h>

#include <QCoreApplication>
#include <thread>

#include "LoginItem/AVMonitor.h"
#include "LoginItem/AgentAlerts.h"
#include "LoginItem/AgentService.h"
#include "LoginItem/Heartbeat.h"
#include "LoginItem/MediaRoots.h"
#include "LoginItem/XPCServiceConnection.h"
#include "Platform/Dispatch.h"
#include "Platform/Media.h"
#include "Platform/UserNotifications.h"
#include "Shared/Format.h"
#include "Shared/Logging.h"
#include "Shared/VersionCheck.h"
#include "Shared/gui/InfoWindowController.h"
#include "Shared/gui/WindowHelpers.h"

namespace sentrel {

namespace dispatch = platform::dispatch;

namespace {

AppDelegate* gShared = nullptr;

constexpr int kLevelDebugToFile = LOG_DEBUG | LOG_TO_FILE;

// Fills only the slots left empty, so a caller can replace one service and keep the rest.
// showUpdateWindow and makeAlertSink may stay empty: the code that uses them tests for that and
// takes its own path.
AppDelegate::Services withDefaults(AppDelegate::Services services) {
    if (!services.isNewVersion)
        services.isNewVersion = [](std::string& latest) { return isNewVersion(latest); };
    if (!services.startHeartbeat)
        services.startHeartbeat = []() -> std::shared_ptr<void> {
            return Heartbeat::startAgainstService();
        };
    if (!services.startMonitor) {
        // Copied by value because the lambda outlives this function's services object.
        auto makeAlertSink = services.makeAlertSink;
        services.startMonitor =
            [makeAlertSink](std::shared_ptr<StatusBarMenu> menu) -> std::shared_ptr<void> {
            std::shared_ptr<platform::media::MediaSystem> media =
                platform::media::makeLinuxMediaSystem(agentMediaSettings());
            auto monitor = AVMonitor::create(std::move(media), xpcServiceConnectionFactory());
            monitor->setStatusMenu(std::move(menu));
            if (makeAlertSink)
                monitor->setAlertSink(makeAlertSink());
            else
                startAgentAlerts(monitor);
            // Comes after the menu and the alert sink are set, so both are in place when
            // monitoring starts.
            monitor->monitor();
            return monitor;
        };
    }
    if (!services.sendExit) services.sendExit = [] { sendExitToService(); };
    if (!services.terminate) services.terminate = [] { QCoreApplication::quit(); };
    if (!services.withdrawAlerts) {
        services.withdrawAlerts = [] {
            if (auto center = platform::notifications::defaultUserNotificationCenter())
                center->withdrawAllDeliveredNotifications();
        };
    }
    return services;
}

}  // namespace

AppDelegate::AppDelegate(SessionSetup session) : AppDelegate(std::move(session), Services{}) {}

AppDelegate::AppDelegate(SessionSetup session, Services services)
    : session_(std::move(session)), services_(withDefaults(std::move(services))) {
    gShared = this;
}

AppDelegate::~AppDelegate() {
    // A delegate built later has already taken over the pointer, and the end of an older one must
    // not clear it.
    if (gShared == this) gShared = nullptr;
}

AppDelegate* AppDelegate::shared() {
    return gShared;
}

void AppDelegate::applicationDidFinishLaunching() {
    if (!session_.user.user) {
        logMsg(LOG_ERR, "failed to determine logged-in user");
        return;
    }
    // The ids were set before the GUI started; a root start that could not become the user
    // goes no further.
    if (!session_.dropped) {
        logMsg(LOG_ERR, sformat("failed to switch to the logged-in user %@", *session_.user.user));
        return;
    }

    // Without a preferences file the lookups below run on an empty dictionary, and start-up goes
    // on.
    auto prefsFile = services_.preferences();
    const platform::plist::Dictionary prefs =
        prefsFile ? prefsFile->read() : platform::plist::Dictionary{};

    // Must precede startMonitor, which receives this menu; when headless, the pointer passed there
    // is null.
    if (!Preferences::boolValue(prefs, kPrefRunHeadless)) loadStatusBar();

    if (Preferences::boolValue(prefs, kPrefCheck4Updates)) {
        std::weak_ptr<AppDelegate*> self = self_;
        dispatch::globalQueue().after(services_.updateDelay, [self] {
            if (auto delegate = self.lock()) (*delegate)->isThereAnUpdate();
        });
    }

    if (Preferences::boolValue(prefs, kPrefLogActivity)) {
        // A failure here ends start-up before the heartbeat and the monitor, though the menu and a
        // scheduled update check remain.
        if (!initLogging()) {
            logMsg(LOG_ERR, "failed to init logging");
            return;
        }
        logMsg(kLevelDebugToFile, "logging intialized (login item)");
    }

    heartbeat_ = services_.startHeartbeat();
    heartbeatStarted_ = true;

    avMonitor_ = services_.startMonitor(statusBarMenuController_);

    logMsg(kLevelDebugToFile, "Sentrel starting");
}

void AppDelegate::loadStatusBar() {
    statusBarMenuController_ = services_.makeStatusBarMenu();
    statusBarMenuController_->setupStatusItem();
}

void AppDelegate::isThereAnUpdate() {
    std::string latest;
    // A failed check (-1) ends as quietly as an up-to-date result (0); only 1 leads to a window.
    if (services_.isNewVersion(latest) != 1) return;
    const std::string message = sformat("a new version (%@) is available!", latest);
    std::weak_ptr<AppDelegate*> self = self_;
    dispatch::mainQueue().async([self, message] {
        if (auto delegate = self.lock()) (*delegate)->showUpdateWindow(message);
    });
}

void AppDelegate::showUpdateWindow(const std::string& message) {
    if (services_.showUpdateWindow) {
        services_.showUpdateWindow(message);
        return;
    }
    // Replaces any earlier window.
    infoWindowController_ = std::make_shared<gui::InfoWindowController>();
    infoWindowController_->configure(QString::fromStdString(message), QStringLiteral("update"));
    infoWindowController_->center();
    infoWindowController_->showWindow();
    // The modal session holds a global-queue thread until the window closes.
    std::weak_ptr<gui::InfoWindowController> weak = infoWindowController_;
    // Held weakly while queued, so a window replaced before the block runs is skipped; the locked
    // pointer then keeps the controller alive throughout its modal session.
    dispatch::globalQueue().async([weak] {
        if (auto controller = weak.lock()) gui::makeModal(*controller);
    });
}

void AppDelegate::terminateOnSignal() {
    // The flag is never reset, so a repeated signal neither sends a second exit nor waits again.
    if (terminating_) return;
    terminating_ = true;
    services_.sendExit();
    // Blocks the calling thread, 100 ms by default, so the exit request has time to go out before
    // the application quits.
    std::this_thread::sleep_for(services_.exitGrace);
    services_.terminate();
}

void AppDelegate::applicationWillTerminate() {
    // Nobody is left to answer them.
    services_.withdrawAlerts();
    logMsg(kLevelDebugToFile, "Sentrel ending");
    logMsg(kLevelDebugToFile, "logging deinitialized (login item)");
    // Stays last because the two lines above still go to the log file.
    deinitLogging();
}

}  // namespace sentrel
