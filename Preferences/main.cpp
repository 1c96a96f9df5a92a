// The product's main executable: the preferences window.

#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <iostream>

#include "Preferences/PreferencesWindow.h"
#include "Shared/ProgramInfo.h"

// Answers the informational options first, then starts Qt, finds the current user's preferences
// and runs the window's event loop, whose result becomes the exit status; without a home folder it
// ends with 1 before a window exists.
int main(int argc, char** argv) {
    const sentrel::ProgramInfo info{
        "Sentrel",
        "usage:\n"
        "  Sentrel                   open the preferences window: what Sentrel tells you, whether\n"
        "                            it starts at login, and the programs always allowed\n"
        "  Sentrel --help | --version\n"};
    // Ahead of QApplication, which normally needs a display, so these options are answered without
    // one.
    if (sentrel::answerInfoOption(argc, argv, info)) return 0;

    QApplication app(argc, argv);
    auto prefs = sentrel::Preferences::forCurrentUser();
    if (!prefs) {
        std::cerr << "Sentrel: no home folder for user " << geteuid()
                  << " in the password database; cannot find the preferences file\n";
        return 1;
    }
    sentrel::PreferencesWindow window(*prefs, sentrel::PreferencesWindow::servicesForCurrentUser());
    window.show();
    return app.exec();
}
