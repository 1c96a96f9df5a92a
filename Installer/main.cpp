// The installer's entry: command-line mode for "-install" and "-uninstall", window mode as
// root, and without root a re-launch of itself as root.
#include <syslog.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <string>

#include "Installer/AppDelegate.h"
#include "Installer/CommandLine.h"
#include "Installer/Elevation.h"
#include "Installer/InstallerServices.h"
#include "Installer/SessionBus.h"
#include "Platform/Dispatch.h"
#include "Shared/Logging.h"
#include "Shared/ProgramInfo.h"

namespace {

const sentrel::ProgramInfo kInstallerInfo{
    "Sentrel-Installer",
    "usage:\n"
    "  Sentrel-Installer              open the installer window (asks for an administrator)\n"
    "  Sentrel-Installer -install     install Sentrel for the console user (as root)\n"
    "  Sentrel-Installer -uninstall   remove Sentrel and the user's Sentrel folder (as root)\n"
    "  Sentrel-Installer --help | --version\n"};

int runApplication(int argc, char** argv) {
    using namespace sentrel::installer;
    adoptCallerDisplay();
    preventSessionBusAutolaunch();
    QApplication app(argc, argv);
    // Only the configure window's closing ends the installer, never the about window's.
    app.setQuitOnLastWindowClosed(false);
    platform::dispatch::markMainThread();
    platform::dispatch::setMainQueueDriver([](platform::dispatch::Block block) {
        QMetaObject::invokeMethod(qApp, std::move(block), Qt::QueuedConnection);
    });
    AppDelegate delegate(realInstallerServices());
    QTimer::singleShot(0, &app, [&delegate] { delegate.applicationDidFinishLaunching(); });
    return app.exec();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace sentrel::installer;
    if (sentrel::answerInfoOption(argc, argv, kInstallerInfo)) return 0;
    if (argc >= 2 && isCommandLineOption(argv[1])) return runCommandLine(argv[1], stdout);

    if (::geteuid() != 0) {
        // The running image, not argv[0], which the caller chooses.
        auto image = runningImage();
        if (!image || !spawnAsRoot(*image)) {
            sentrel::logMsg(LOG_ERR, "failed to spawn self as r00t");
            return -1;
        }
        return 0;
    }
    return runApplication(argc, argv);
}
