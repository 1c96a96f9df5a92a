/*
 * Shows an error window loaded from an interface file and filled from a record. configure keeps
 * the record's exit flag, and the event filter reads it when the window receives a close event, so
 * the close button and the window frame's own control end the installer the same way. The window
 * and its widgets may be null, hence the checks before each use.
 */
#include "Installer/ErrorWindowController.h"

#include <QEvent>
#include <QPointer>
#include <QScreen>
#include <QTimer>

#include "Installer/UiFile.h"
#include "Shared/gui/Outlet.h"
#include "ui_ErrorWindowController.h"

namespace sentrel::installer {

namespace {

// With an available area of 1920x1040 at the origin and a 400x200 window, the centres are (959,
// 519) and (199, 99), so the window moves to (760, 420).
void centre(QWidget* window) {
    if (QScreen* screen = window->screen()) {
        window->move(screen->availableGeometry().center() - window->rect().center());
    }
}

}  // namespace

ErrorWindowController::ErrorWindowController(InstallerServices services, QObject* parent)
    : QObject(parent), services_(std::move(services)) {
    window_ = loadInterfaceFile(services_.resources, "ErrorWindowController");
    if (!window_) return;
    errMsg = SENTREL_OUTLET(window_, Ui::ErrorWindow, errMsg);
    errSubMsg = SENTREL_OUTLET(window_, Ui::ErrorWindow, errSubMsg);
    infoButton = SENTREL_OUTLET(window_, Ui::ErrorWindow, infoButton);
    closeButton = SENTREL_OUTLET(window_, Ui::ErrorWindow, closeButton);
    if (infoButton) connect(infoButton, &QPushButton::clicked, this, [this] { help(); });
    if (closeButton) connect(closeButton, &QPushButton::clicked, this, [this] { close(); });
    window_->installEventFilter(this);
    centre(window_);
}

// The filter comes off first, so no event from the window's teardown reaches this object.
ErrorWindowController::~ErrorWindowController() {
    if (window_) {
        window_->removeEventFilter(this);
        delete window_;
    }
}

void ErrorWindowController::display() {
    if (!window_) return;
    window_->show();
    window_->raise();
    window_->activateWindow();
    // The button may be gone when the timer fires; the QPointer then reads null. Passing this as
    // context drops the call if the controller dies first.
    QPointer<QPushButton> button = closeButton;
    QTimer::singleShot(250, this, [button] {
        if (button) button->setFocus();
    });
    setWhiteBackground(window_);
}

void ErrorWindowController::configure(const ErrorWindowRecord& record) {
    if (errMsg) errMsg->setText(QString::fromStdString(record.errorMsg));
    if (errSubMsg) errSubMsg->setText(QString::fromStdString(record.errorSubMsg));
    shouldExit_ = record.shouldExit.value_or(false);
    if (record.errorURL) errorURL_ = record.errorURL;
    if (shouldExit_ && closeButton) closeButton->setText(QStringLiteral("Exit"));
    if (errorURL_ && *errorURL_ == services_.errorHelpURL && infoButton) {
        infoButton->setText(QStringLiteral("Help Fix"));
    }
    delegateSet_ = true;
}

void ErrorWindowController::help() {
    if (services_.openURL) services_.openURL(errorURL_.value_or(services_.errorHelpURL));
}

void ErrorWindowController::close() {
    if (window_) window_->close();
}

bool ErrorWindowController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && event->type() == QEvent::Close && delegateSet_ && shouldExit_) {
        if (services_.quit) services_.quit();
    }
    // The event is passed on, so the window still closes after quit was called.
    return QObject::eventFilter(watched, event);
}

}  // namespace sentrel::installer
