#include "tests/Installer/WindowTestSupport.h"

#include <QElapsedTimer>
#include <QThread>
#include <cstdlib>

#include "Platform/Dispatch.h"

// Fontconfig keeps the fallback patterns Qt asks it for (the emoji in the status line) for the
// life of the process; they are its caches, not leaks of ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace sentrel::test {

namespace {
QApplication* gApp = nullptr;
}  // namespace

// Makes the application at the first call and returns the same one afterwards.
QApplication& windowTestApplication() {
    if (!gApp)
        gApp = [] {
            // The platform is chosen while QApplication is constructed, so the variable has to be
            // set first.
            if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            // QApplication keeps references to argc and argv for its whole life, hence the
            // statics.
            static int argc = 1;
            static char name[] = "installer-window-tests";
            static char* argv[] = {name, nullptr};
            auto* created = new QApplication(argc, argv);
            // Tests close one window and open another; closing the last must not end the
            // application.
            created->setQuitOnLastWindowClosed(false);
            platform::dispatch::markMainThread();
            platform::dispatch::setMainQueueDriver([](platform::dispatch::Block block) {
                QMetaObject::invokeMethod(qApp, std::move(block), Qt::QueuedConnection);
            });
            return created;
        }();
    return *gApp;
}

void destroyWindowTestApplication() {
    if (!gApp) return;
    // Runs pending deleteLater() calls while the application they depend on still exists.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    delete gApp;
    gApp = nullptr;
}

// Checks the condition before the clock, so one that already holds returns true without processing
// any events.
bool spinUntil(const std::function<bool()>& condition, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

void RecordedServices::release() {
    {
        // Changed under the lock so that a job about to wait cannot miss it.
        std::lock_guard lock(m);
        holdJob = false;
    }
    released.notify_all();
}

std::vector<std::string> RecordedServices::urls() {
    std::lock_guard lock(m);
    return openedURLs;
}

installer::InstallerServices RecordedServices::services(bool drawsPictographs) {
    installer::InstallerServices s;
    s.resources = SENTREL_INSTALLER_RESOURCES;
    s.openURL = [this](const std::string& url) {
        std::lock_guard lock(m);
        openedURLs.push_back(url);
    };
    s.quit = [this] { ++quits; };
    s.terminateNow = [this] { ++terminations; };
    // Records the action before waiting, so a held job is already listed. It blocks its caller
    // until release(), so it must not run on the thread that turns the event loop.
    s.runJob = [this](unsigned long action) {
        std::unique_lock lock(m);
        jobs.push_back(action);
        released.wait(lock, [this] { return !holdJob; });
        return jobResult;
    };
    s.isInstalled = [] { return true; };
    s.canDraw = [drawsPictographs](const std::string&) { return drawsPictographs; };
    s.appVersion = [] { return std::optional<std::string>("1.1.0"); };
    s.productPageURL = kProductPage;
    s.supportPageURL = kSupportPage;
    s.errorHelpURL = kHelpPage;
    s.jobPause = std::chrono::milliseconds(20);
    return s;
}

}  // namespace sentrel::test
