// The product's main executable: the preferences window.

#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <iostream>

#include "Preferences/PreferencesWindow.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    auto prefs = sentrel::Preferences::forCurrentUser();
    if (!prefs) {
        std::cerr << "Sentrel: no home folder for user " << geteuid()
                  << " in the password database; cannot find the preferences file\n";
        return 1;
    }
    sentrel::PreferencesWindow window(*prefs);
    window.show();
    return app.exec();
}
