// The agent's entry: the installer's one-shot switches, the allow-list removal, or the
// normal application start.

#include <sys/prctl.h>
#include <syslog.h>
#include <unistd.h>

#include <QApplication>
#include <QMetaObject>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "LoginItem/AgentService.h"
#include "LoginItem/AppDelegate.h"
#include "LoginItem/Preferences.h"
#include "LoginItem/SessionEnvironment.h"
#include "LoginItem/SingleInstance.h"
#include "LoginItem/StartupGuard.h"
#include "LoginItem/TerminationSignals.h"
#include "Platform/Bundle.h"
#include "Platform/Dispatch.h"
#include "Shared/Format.h"
#include "Shared/Logging.h"
#include "Shared/LoginItem.h"
#include "Shared/ProgramInfo.h"

using namespace sentrel;

namespace {

std::string ownBundleURL() {
    const auto& bundle = platform::Bundle::main();
    const std::string path = bundle ? bundle->path().string() : std::string();
    return QUrl::fromLocalFile(QString::fromStdString(path))
        .toString(QUrl::FullyEncoded)
        .toStdString();
}

// "-install" and "-uninstall": register or unregister the agent for the console user.
int runSwitch(bool install) {
    ConsoleUserRecord user = loggedinUser();
    // With nobody logged in there is no one to register, and the switch ends with 0 so that the
    // installer does not see a failure.
    if (!user.user) {
        logMsg(LOG_ERR, "failed to determine logged-in user");
        return 0;
    }
    if (!dropToUser(user)) {
        // Going on as root would write root-owned files into the user's home.
        logMsg(LOG_ERR, sformat("failed to switch to the logged-in user %@", *user.user));
        return -1;
    }
    // Changing the effective ids makes the kernel reset this flag to the system-wide setting, so
    // what main() set has to be set again.
    prctl(PR_SET_DUMPABLE, 0);

    // Looked up only after the switch of user, so that the preferences are the console user's and
    // not root's.
    auto prefs = Preferences::forCurrentUser();
    const std::string url = ownBundleURL();
    if (install) {
        if (!toggleLoginItem(url, true)) {
            logMsg(LOG_ERR, "failed to add login item");
            return -1;
        }
        // The login item is already in place here, so a failed write of the preferences is logged
        // but does not fail the installation.
        if (!prefs || !prefs->writeDefaults()) {
            logMsg(LOG_ERR, sformat("failed to write preferences %@",
                                    prefs ? prefs->path().string() : std::string("(no home)")));
        }
        return 0;
    }
    // Uninstalling goes on after a failed step: the preferences are removed even if the login item
    // could not be, and the status remembers the failure.
    int status = 0;
    if (!toggleLoginItem(url, false)) {
        logMsg(LOG_ERR, "failed to remove login item");
        status = -1;
    }
    if (prefs) prefs->remove();
    return status;
}

const ProgramInfo kAgentInfo{
    "Sentrel Helper",
    "usage:\n"
    "  Sentrel Helper                    start the agent (one per user: a second start ends)\n"
    "  Sentrel Helper PATH DEVICE        take the program PATH off the always-allow list\n"
    "                                    for DEVICE (1 microphone, 2 camera)\n"
    "  Sentrel Helper -install           (installer, as root) add the login item and the\n"
    "                                    default preferences for the console user\n"
    "  Sentrel Helper -uninstall         (installer, as root) remove both again\n"
    "  Sentrel Helper --help | --version\n"};

// Long enough for the service to be started on demand and vetted.
constexpr std::chrono::seconds kRemovalDeadline{30};

// The removal asked of a second agent: sent, answered, and the process ends. 0 removed,
// 1 refused by the service, 2 no answer.
int removeAndEnd(const std::pair<std::string, std::int64_t>& removal) {
    // Blocks until the service answers or the 30 seconds are over. No event loop or QApplication
    // exists on this path, so the outcome goes to stderr and the exit code.
    switch (unWhiteListAndWait(openServiceConnection(), removal.first, removal.second,
                               kRemovalDeadline)) {
        case RemovalOutcome::Removed:
            return 0;
        case RemovalOutcome::Refused:
            std::fprintf(stderr,
                         "Sentrel Helper: the service did not remove %s for device %lld "
                         "(no such entry)\n",
                         removal.first.c_str(), static_cast<long long>(removal.second));
            return 1;
        case RemovalOutcome::NoAnswer:
            // Leaves the switch for the error report below.
            break;
    }
    logMsg(LOG_ERR,
           sformat("no answer from the service about removing %@ from whitelist", removal.first));
    std::fprintf(stderr,
                 "Sentrel Helper: no answer from the Sentrel service within %lld s; "
                 "is Sentrel installed?\n",
                 static_cast<long long>(kRemovalDeadline.count()));
    return 2;
}

// Runs the agent until its event loop ends. The order is strict: first the session's user and
// environment, then the lock, then the removal, and only then Qt. The locals are destroyed in
// reverse, so the signal handlers go before the delegate they call, and the lock is released last,
// once the delegate is gone.
int runApplication(int argc, char** argv,
                   const std::optional<std::pair<std::string, std::int64_t>>& removal) {
    SessionSetup session = prepareSession();
    // Set again because a change of user in prepareSession() can reset it.
    prctl(PR_SET_DUMPABLE, 0);
    // After the drop: the lock lives in the user's runtime folder.
    SingleInstance instance = SingleInstance::acquire(SingleInstance::runtimeDirForCurrentUser(),
                                                      SingleInstance::kPatience);
    // The running agent keeps the tray. A removal is still carried out by this process, which then
    // ends with its result; a plain second start ends with 0.
    if (instance.outcome() == SingleInstance::Outcome::AlreadyRunning) {
        // The removal needs the right user's service: either this process has switched to the
        // session's user, or there was no such user to switch to.
        if (removal && (session.dropped || !session.user.user)) return removeAndEnd(*removal);
        logMsg(LOG_INFO, "another Sentrel Helper already runs for this user; this one ends");
        return 0;
    }
    // Only logged: the agent goes on without the lock.
    if (instance.outcome() == SingleInstance::Outcome::Unavailable)
        logMsg(LOG_ERR, sformat("failed to take the agent's lock (%@): a second agent would not "
                                "be noticed",
                                instance.error()));
    // After the drop, so the request goes to the user's own service, and no thread runs
    // while the ids and the environment change.
    if (removal && (session.dropped || !session.user.user))
        unWhiteList(removal->first, removal->second);
    // Read after prepareSession(), which may have changed the environment.
    const bool hasX11 = getenv("DISPLAY") != nullptr;
    const bool hasWayland = getenv("WAYLAND_DISPLAY") != nullptr;
    // A platform chosen from outside wins. Otherwise the choice must be in the environment before
    // the QApplication is built, since Qt reads it there; a null answer leaves the choice to Qt.
    if (!getenv("QT_QPA_PLATFORM")) {
        if (const char* platform = qtPlatformFor(hasX11, hasWayland))
            setenv("QT_QPA_PLATFORM", platform, 1);
    }

    // Qt keeps a reference to argc, which is why it must be a variable that lives as long as app.
    QApplication app(argc, argv);
    // A display was announced, yet Qt runs on the platform that draws nothing.
    if ((hasX11 || hasWayland) && QGuiApplication::platformName() == "offscreen")
        logMsg(LOG_ERR,
               "failed to reach the desktop's display: the status menu and windows stay "
               "hidden until the agent is started again in the session");
    // The agent lives in the tray, so closing its last window must not end it.
    app.setQuitOnLastWindowClosed(false);
    platform::dispatch::markMainThread();
    // Blocks for the main queue become queued Qt events. They run in a later turn of the event
    // loop, even when posted from the main thread, and need app to exist.
    platform::dispatch::setMainQueueDriver([](platform::dispatch::Block block) {
        QMetaObject::invokeMethod(qApp, std::move(block), Qt::QueuedConnection);
    });

    AppDelegate delegate(std::move(session));
    // Covers each way of leaving the event loop through quit(), so the delegate's closing steps do
    // not depend on who asked for the end.
    QObject::connect(&app, &QCoreApplication::aboutToQuit,
                     [&delegate] { delegate.applicationWillTerminate(); });
    // Runs from the event loop and not inside the signal handler, so logging and calls into the
    // delegate are allowed here.
    TerminationSignals terminationSignals([&delegate](int signal) {
        logMsg(LOG_INFO, sformat("%@ received, ending", TerminationSignals::nameOf(signal)));
        delegate.terminateOnSignal();
    });
    if (!terminationSignals.installed())
        logMsg(LOG_ERR,
               "failed to catch the termination signals: a logout would end the agent "
               "without its closing steps");
    // A zero timer fires once exec() is running, so the delegate starts its work with a live event
    // loop.
    QTimer::singleShot(0, &app, [&delegate] { delegate.applicationDidFinishLaunching(); });
    return app.exec();
}

}  // namespace

// Settles the state of the process before choosing what to run: tracing is refused, then the
// environment and arguments are cleaned, and only then are the arguments interpreted.
int main(int argc, char** argv) {
    // Same-user processes must not trace the agent or read its memory; a tracer already
    // attached (it started us) is refused before anything else runs.
    prctl(PR_SET_DUMPABLE, 0);
    // Both a real tracer's id and the -1 of an unreadable status are nonzero, so either one ends
    // the process with 1.
    if (const pid_t tracer = tracerOfThisProcess()) {
        logMsg(LOG_ERR, sformat("refusing to run traced (tracer %@)", tracer));
        return 1;
    }
    clearCodeLoadingEnvironment();
    // Done before the arguments are counted below, so the dropped option and its value cannot pass
    // for a PATH and DEVICE pair.
    dropPluginPathArguments(argc, argv);
    restrictPluginFolders();

    if (answerInfoOption(argc, argv, kAgentInfo)) return 0;

    const std::vector<std::string> args(argv + 1, argv + argc);
    std::optional<std::pair<std::string, std::int64_t>> removal;
    // Two arguments mean a removal: "/usr/bin/foo 2" becomes the pair of /usr/bin/foo and 2. It is
    // only noted here, because the user and the lock have to be settled first.
    if (args.size() == 2) {
        removal.emplace(args[0], std::atoi(args[1].c_str()));
    } else if (args.size() == 1 && (args[0] == "-install" || args[0] == "-uninstall")) {
        // Returns without building a QApplication or taking the lock, so the installer can run it
        // while an agent is active.
        return runSwitch(args[0] == "-install");
    }
    return runApplication(argc, argv, removal);
}
