/*
 * Fills the services with the real program's functions, mostly as small lambdas that do their work
 * only when called. The resource folder and the page addresses are fixed here, once, and jobPause
 * keeps its default.
 */
#include "Installer/InstallerServices.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QFont>
#include <QGuiApplication>
#include <cstdio>

#include "Installer/Configure.h"
#include "Installer/FontCoverage.h"
#include "Installer/InstallerSettings.h"
#include "Installer/UrlOpener.h"
#include "Platform/Bundle.h"
#include "Shared/Exception.h"
#include "Shared/ProcessQueries.h"
#include "Shared/VersionCheck.h"

namespace sentrel::installer {

InstallerServices realInstallerServices() {
    InstallerServices services;
    const auto& bundle = platform::Bundle::main();
    // Without a bundle the path is relative, so it depends on the working directory.
    services.resources = bundle ? bundle->resourcePath() : std::filesystem::path("Resources");
    services.openURL = [](const std::string& url) { openURL(url); };
    services.openURLCommand = [](const std::string& url) {
        std::string whyNot;
        return openURLCommand(url, whyNot);
    };
    services.quit = [] { QCoreApplication::quit(); };
    // _exit skips exit handlers and stdio's own flushing, so buffered output has to be written out
    // first.
    services.terminateNow = [] {
        std::fflush(nullptr);
        ::_exit(0);
    };
    services.runJob = [](unsigned long action) { return Configure().configure(action); };
    services.isInstalled = [] { return Configure().isInstalled(); };
    // The font is read at each call, so the answer follows the application's current font.
    services.canDraw = [](const std::string& text) {
        return canDrawEveryCharacter(QString::fromStdString(text), QGuiApplication::font());
    };
    services.appVersion = [] { return getAppVersion(); };
    services.productPageURL = settings::kProductPageURL;
    services.supportPageURL = settings::kSupportPageURL;
    services.errorHelpURL = errorHelpURL();
    return services;
}

}  // namespace sentrel::installer
