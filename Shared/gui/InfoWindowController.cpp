/*
 * Runs a small message window that can also check for updates. configure() stores the texts,
 * awakeFromNib() finds the widgets and connects the buttons, and windowDidLoad() fills them in. A
 * click on the check button covers the window, waits briefly, runs the blocking check on a worker
 * queue and brings the answer back to the application's thread, where showCheckResult() uncovers
 * the window. Widgets are touched only on that thread.
 */
#include "Shared/gui/InfoWindowController.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QGraphicsOpacityEffect>
#include <QPalette>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include "Platform/Dispatch.h"
#include "Shared/Format.h"
#include "Shared/ProcessQueries.h"
#include "Shared/SiteURL.h"
#include "Shared/VersionCheck.h"
#include "Shared/gui/Outlet.h"
#include "Shared/gui/WindowHelpers.h"
#include "ui_InfoWindow.h"

namespace sentrel::gui {

namespace {

// These titles also carry state: windowDidLoad() and buttonHandler() compare against them to
// decide what to show or do, so a changed wording must stay the same in configure()'s callers.
const QString kUpdateTitle = QStringLiteral("update");
const QString kCloseTitle = QStringLiteral("close");
constexpr int kCheckDelayMs = 1000;

void setWhiteBackground(QWidget* widget) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, Qt::white);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

}  // namespace

// The real version check, version lookup and browser call, gathered as replaceable functions so
// that the window can run with others in their place.
InfoWindowController::Services InfoWindowController::defaultServices() {
    return {
        [](std::string& latest) { return sentrel::isNewVersion(latest); },
        [] { return sentrel::getAppVersion(); },
        [](const QUrl& url) { QDesktopServices::openUrl(url); },
    };
}

QUrl InfoWindowController::productPage() {
    std::string site = siteURL();
    while (!site.empty() && site.back() == '/') site.pop_back();
    return QUrl(QString::fromStdString(site + "/products/sentrel.html"));
}

InfoWindowController::InfoWindowController(std::filesystem::path resources, Services services)
    : WindowController(QStringLiteral("InfoWindow"), std::move(resources)),
      services_(std::move(services)) {}

// Only stores the texts; they reach the widgets in windowDidLoad(), so a call after that does not
// change what is shown.
void InfoWindowController::configure(const QString& message, const QString& buttonTitle) {
    infoLabelString = message;
    actionButtonTitle = buttonTitle;
}

// Fills the outlets the other methods use, so it must come before windowDidLoad(). Those methods
// test each outlet for null before using it.
void InfoWindowController::awakeFromNib() {
    QWidget* w = window();
    infoLabel = SENTREL_OUTLET(w, Ui::InfoWindow, infoLabel);
    QPushButton* action = SENTREL_OUTLET(w, Ui::InfoWindow, actionButton);
    QPushButton* check = SENTREL_OUTLET(w, Ui::InfoWindow, firstButton);
    actionButton = action;
    firstButton = check;
    overlayView = SENTREL_OUTLET(w, Ui::InfoWindow, overlayView);
    progressIndicator = SENTREL_OUTLET(w, Ui::InfoWindow, progressIndicator);
    if (check)
        connect(check, &QPushButton::clicked, this, [this, check] { updateBtnHandler(check); });
    if (action)
        connect(action, &QPushButton::clicked, this, [this, action] { buttonHandler(action); });
    // Shown only while a check runs.
    if (overlayView) overlayView->setHidden(true);
    if (progressIndicator) progressIndicator->setHidden(true);
    center();
}

void InfoWindowController::windowDidLoad() {
    setWhiteBackground(window());
    if (infoLabel) {
        // Versions come from the network: never read them as markup.
        infoLabel->setTextFormat(Qt::PlainText);
        infoLabel->setText(infoLabelString);
    }
    if (actionButton) actionButton->setText(actionButtonTitle);
    // A window that already announces an update has no need to offer the check.
    if (firstButton && actionButtonTitle == kUpdateTitle) firstButton->setHidden(true);
    window()->raise();
    window()->activateWindow();
}

void InfoWindowController::updateBtnHandler(QAbstractButton* sender) {
    if (overlayView) {
        setWhiteBackground(overlayView);
        auto* veil = new QGraphicsOpacityEffect(overlayView);
        veil->setOpacity(0.75);
        overlayView->setGraphicsEffect(veil);
        // The overlay is sized at the click, so it covers the window as it is now.
        overlayView->setGeometry(window()->rect());
        overlayView->raise();
        overlayView->setHidden(false);
    }
    if (sender) sender->setEnabled(false);
    // Both buttons are off while the check runs, which keeps a second check from starting
    // alongside the first.
    if (actionButton) actionButton->setEnabled(false);
    if (infoLabel) infoLabel->clear();
    if (progressIndicator) {
        progressIndicator->setRange(0, 0);  // busy: animates while shown
        progressIndicator->raise();
        progressIndicator->setHidden(false);
    }

    // The pause keeps the busy display up for at least a second even when the answer is quick.
    // With this as context, the timer does not fire once the controller is gone.
    QTimer::singleShot(kCheckDelayMs, this, [this] {
        QPointer<InfoWindowController> self(this);
        // A copy of the function goes to the worker, so the check can finish even if the
        // controller is destroyed meanwhile.
        auto check = services_.isNewVersion;
        platform::dispatch::globalQueue().async([self, check] {
            std::string latest;
            const int result = check(latest);
            QCoreApplication* app = QCoreApplication::instance();
            if (app == nullptr) return;
            // The blocking call keeps result and latest alive while the lambda uses them by
            // reference. The guarded pointer is tested in the application's thread, so a window
            // closed and destroyed during the check is simply skipped.
            QMetaObject::invokeMethod(
                app,
                [&] {
                    if (self) self->showCheckResult(result, latest);
                },
                Qt::BlockingQueuedConnection);
        });
    });
}

// Expects the results of isNewVersion: -1 is a failure, 0 is current, and other values are taken
// as an update. Only the last sets the title that makes buttonHandler() open the product page.
void InfoWindowController::showCheckResult(int result, const std::string& latest) {
    if (progressIndicator) progressIndicator->setHidden(true);
    if (overlayView) overlayView->setHidden(true);
    QString text;
    QString title = kCloseTitle;
    if (result == -1) {
        if (infoLabel) {
            QPalette palette = infoLabel->palette();
            palette.setColor(QPalette::WindowText, Qt::red);
            infoLabel->setPalette(palette);
        }
        text = QStringLiteral("error, update check failed :(");
    } else if (result == 0) {
        // The check also returns 0 when the installed version is unknown; the text then reads
        // "your version, (<unknown>), is current", its angle brackets kept by the label's plain
        // text format.
        const auto version = services_.appVersion ? services_.appVersion() : std::nullopt;
        text = QString::fromStdString(
            sformat("your version, (%@), is current", version.value_or(kUnknownName)));
    } else {
        text = QString::fromStdString(sformat("a new version (%@) is available!", latest));
        title = kUpdateTitle;
    }
    if (infoLabel) infoLabel->setText(text);
    if (actionButton) {
        actionButton->setText(title);
        actionButton->setEnabled(true);
    }
}

void InfoWindowController::buttonHandler(QAbstractButton* sender) {
    // Titles other than "close" lead to the product page, including one given through configure();
    // the window closes in either case.
    if (sender && sender->text() != kCloseTitle) {
        if (services_.openURL) services_.openURL(productPage());
    }
    close();
}

void InfoWindowController::windowWillClose() {
    stopModal();
}

}  // namespace sentrel::gui
