// Not a test: the preferences window with an allow-list of two programs, saved as a picture:
// preferences_screenshot <file.png> <work folder>

#include <QApplication>
#include <QTimer>
#include <filesystem>
#include <iostream>

#include "Platform/PropertyList.h"
#include "Preferences/PreferencesWindow.h"

namespace plist = platform::plist;

// Ends with status 2 when an argument is missing, 1 when the list or the picture cannot be
// written, and 0 once the picture is saved.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: preferences_screenshot <file.png> <work folder>\n";
        return 2;
    }
    QApplication app(argc, argv);
    const std::filesystem::path work = argv[2];
    sentrel::Preferences prefs(work / "com.kestrova.Sentrel.plist");
    prefs.writeDefaults();
    // Device 2 is shown as a camera and device 1 as a microphone, so the picture has both kinds of
    // row.
    const plist::Array entries{
        plist::Value(plist::Dictionary{{"processPath", std::string("/usr/bin/cheese")},
                                       {"device", std::int64_t(2)}}),
        plist::Value(
            plist::Dictionary{{"processPath", std::string("/usr/lib/firefox-esr/firefox-esr")},
                              {"device", std::int64_t(2)}}),
        plist::Value(plist::Dictionary{{"processPath", std::string("/usr/bin/audacity")},
                                       {"device", std::int64_t(1)}})};
    const auto list = work / "whitelist.plist";
    // The list has to be on disk before the window is built, because a row is selected right after
    // show() without any reload.
    if (!plist::writeFileAtomically(list, plist::Value(entries))) return 1;

    sentrel::PreferencesWindow::Services services;
    services.allowList = list;
    services.user = 65534;  // the file is not that user's: it counts, as the service's does
    sentrel::PreferencesWindow window(prefs, services);
    window.resize(520, 420);
    window.show();
    window.allowList()->topLevelItem(1)->setSelected(true);
    // The half second inside the event loop lets the window be laid out and painted before it is
    // grabbed. Capturing by reference holds because main's locals live until exec() returns.
    QTimer::singleShot(500, [&] {
        if (!window.grab().save(QString::fromLocal8Bit(argv[1]))) {
            std::cerr << "cannot write " << argv[1] << "\n";
            app.exit(1);
            return;
        }
        app.exit(0);
    });
    return app.exec();
}
