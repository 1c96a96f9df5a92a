// Saves pictures of the installer's windows in their states, for the docs:
//   xvfb-run -a installer_window_screenshots <folder>
#include <QGuiApplication>
#include <QPixmap>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "Installer/AboutWindowController.h"
#include "Installer/ConfigureWindowController.h"
#include "Installer/ErrorWindowController.h"
#include "Installer/FontCoverage.h"
#include "tests/Installer/WindowTestSupport.h"

using namespace sentrel::installer;
using sentrel::test::RecordedServices;
using sentrel::test::spinUntil;

namespace {

// Set once in main before any picture is taken, since save() builds each path from it.
std::filesystem::path gFolder;

// The condition never holds, so spinUntil processes events for its whole limit before the grab.
// The name "ready" becomes installer-ready.png in the chosen folder. A picture that cannot be
// written is reported on stderr and the run goes on.
void save(QWidget* window, const char* name) {
    spinUntil([] { return false; }, 300);  // let the window settle and paint
    std::filesystem::path path = gFolder / (std::string("installer-") + name + ".png");
    if (!window->grab().save(QString::fromStdString(path.string()))) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
    }
}

// The first step gives four pictures (ready, working, install-done, support), the other two give
// one each, named after the step.
void configureStates() {
    struct Step {
        const char* name;
        bool uninstall;
        bool success;
    };
    for (Step step : {Step{"install-done", false, true}, Step{"install-failed", false, false},
                      Step{"uninstall-done", true, true}}) {
        // Declared before the controller so that it is destroyed after it: the services hold a
        // pointer to this object.
        RecordedServices recorded;
        auto services = recorded.services();
        // What this machine's fonts can draw, as the installer itself decides.
        services.canDraw = [](const std::string& text) {
            return canDrawEveryCharacter(QString::fromStdString(text), QGuiApplication::font());
        };
        ConfigureWindowController w(services);
        w.display();
        w.configure(true);
        if (std::string(step.name) == "install-done") save(w.window(), "ready");
        recorded.jobResult = step.success;
        // Set before the click, or the job could finish before the working state is pictured. Only
        // the first step holds its job.
        recorded.holdJob = std::string(step.name) == "install-done";
        (step.uninstall ? w.uninstallButton : w.installButton)->click();
        if (recorded.holdJob) {
            spinUntil([&] { return w.activityIndicator->isVisible(); });
            save(w.window(), "working");
            recorded.release();
        }
        spinUntil([&] { return !w.jobRunning(); });
        save(w.window(), step.name);
        // After a successful install the same button leads on to the support view, so a second
        // click shows it.
        if (std::string(step.name) == "install-done") {
            w.installButton->click();
            save(w.window(), "support");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    gFolder = argv[1];
    // Qt needs its application object before the first widget is made.
    sentrel::test::windowTestApplication();
    configureStates();

    {
        // Gone before the application is.
        RecordedServices recorded;
        ErrorWindowController error(recorded.services());
        error.display();
        // The final true asks for the form of the window whose close button reads "Exit".
        error.configure({"ERROR: unrecoverable fault", "si_signo: 11 / rip: 0x55d0c0de1234",
                         std::string(sentrel::test::kHelpPage), true});
        save(error.window(), "error");

        AboutWindowController about(recorded.services());
        about.showCentred();
        save(about.window(), "about");
    }
    sentrel::test::destroyWindowTestApplication();
    return 0;
}
