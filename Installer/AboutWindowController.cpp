/*
 * Loads the about window from its interface file, fills in the version and the supporters' text,
 * and opens a web page when a tagged button is clicked. The constructor does the loading, wiring
 * and filling, so a caller has only to call showCentred, which can be repeated. If the interface
 * file gives no window, the controller stays empty and showing it does nothing.
 */
#include "Installer/AboutWindowController.h"

#include <QFile>
#include <QScreen>

#include "Installer/UiFile.h"
#include "Shared/Format.h"
#include "Shared/gui/Outlet.h"
#include "ui_AboutWindow.h"

namespace sentrel::installer {

AboutWindowController::AboutWindowController(InstallerServices services, QObject* parent)
    : QObject(parent), services_(std::move(services)) {
    window_ = loadInterfaceFile(services_.resources, "AboutWindow");
    if (!window_) return;
    versionLabel = SENTREL_OUTLET(window_, Ui::AboutWindow, versionLabel);
    patrons = SENTREL_OUTLET(window_, Ui::AboutWindow, patrons);
    for (QPushButton* button : window_->findChildren<QPushButton*>()) {
        connect(button, &QPushButton::clicked, this, [this, button] { buttonHandler(button); });
    }
    windowDidLoad();
}

AboutWindowController::~AboutWindowController() {
    delete window_;
}

void AboutWindowController::windowDidLoad() {
    setWhiteBackground(window_);
    std::string version =
        services_.appVersion ? services_.appVersion().value_or("") : std::string();
    if (versionLabel)
        versionLabel->setText(QString::fromStdString(sformat("Version: %@", version)));
    if (patrons) {
        QFile file(QString::fromStdString((services_.resources / "patrons.txt").string()));
        if (file.open(QIODevice::ReadOnly))
            patrons->setPlainText(QString::fromUtf8(file.readAll()));
    }
}

void AboutWindowController::buttonHandler(QPushButton* button) {
    if (!button || !services_.openURL) return;
    bool ok = false;
    int tag = button->property("tag").toInt(&ok);
    // A button without a numeric tag stops here, so it can sit in the window without opening a
    // page.
    if (!ok) return;
    if (tag == kSupportTag) services_.openURL(services_.supportPageURL);
    if (tag == kProductTag) services_.openURL(services_.productPageURL);
}

void AboutWindowController::showCentred() {
    if (!window_) return;
    if (QScreen* screen = window_->screen()) {
        // With a 1920x1040 area at the origin and a 400x300 window, (959,519) minus (199,149) puts
        // the top left corner at (760,370).
        window_->move(screen->availableGeometry().center() - window_->rect().center());
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

}  // namespace sentrel::installer
