/*
 * Starts the installer's interface and owns its three window controllers. Launching installs the
 * crash handlers first and then shows the configure window, whose signal leads to the about
 * window. Error records may come from any thread; they are moved to the main thread before a
 * window is made.
 */
#include "Installer/AppDelegate.h"

#include "Platform/Dispatch.h"

namespace sentrel::installer {

AppDelegate::AppDelegate(InstallerServices services, QObject* parent)
    : QObject(parent), services_(std::move(services)) {}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() {
    CrashHandOver handOver;
    handOver.displayErrorWindow = [this](const ErrorWindowRecord& record) {
        displayErrorWindow(record);
    };
    // The help page command is built now, while the program is healthy, and handed over
    // ready-made.
    if (services_.openURLCommand) {
        handOver.openHelpPage = services_.openURLCommand(services_.errorHelpURL);
    }
    // Handlers go in before the install check and the first window, so faults in either are
    // covered.
    installExceptionHandlers(std::move(handOver));
    bool installed = services_.isInstalled ? services_.isInstalled() : false;
    displayConfigureWindow(installed);
}

void AppDelegate::displayConfigureWindow(bool installed) {
    configure_ = std::make_unique<ConfigureWindowController>(services_);
    connect(configure_.get(), &ConfigureWindowController::aboutRequested, this,
            [this] { about(); });
    configure_->display();
    configure_->configure(installed);
}

void AppDelegate::showError(const ErrorWindowRecord& record) {
    // Windows are made on the main thread only; the previous controller goes with it.
    error_ = std::make_unique<ErrorWindowController>(services_);
    error_->display();
    error_->configure(record);
}

void AppDelegate::displayErrorWindow(const ErrorWindowRecord& record) {
    if (platform::dispatch::isMainThread()) {
        // A fault on the main thread leaves no event loop to show a window with.
        if (record.errorURL && *record.errorURL == services_.errorHelpURL) {
            if (services_.openURL) services_.openURL(*record.errorURL);
            if (services_.terminateNow) services_.terminateNow();
            return;
        }
        showError(record);
        return;
    }
    ErrorWindowRecord copy = record;
    // The call waits until showError has returned, so capturing the local copy by reference holds.
    platform::dispatch::mainQueue().sync([this, &copy] { showError(copy); });
}

void AppDelegate::about() {
    // Made on first use and kept, so later requests show the same window again.
    if (!about_) about_ = std::make_unique<AboutWindowController>(services_);
    about_->showCentred();
}

}  // namespace sentrel::installer
