/*
 * Builds a window from its interface file on demand and passes its closing on to the subclass.
 * window() does the loading: it reads the file, stores the result, makes this object the window's
 * event filter and then runs the two setup hooks. close() and center() act only on a window that
 * is already loaded. The window is held through a QPointer, so one destroyed elsewhere reads as
 * null, and the next window() call loads a fresh one and runs the hooks again.
 */
#include "Shared/gui/WindowController.h"

#include <syslog.h>

#include <QEvent>
#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QUiLoader>
#include <utility>

#include "Platform/Bundle.h"
#include "Shared/Format.h"
#include "Shared/Logging.h"

namespace sentrel::gui {

WindowController::WindowController(QString windowNibName, std::filesystem::path resources)
    : nibName_(std::move(windowNibName)), resources_(std::move(resources)) {
    // A folder given by the caller wins. With no main bundle either, the path stays empty and
    // window() returns nullptr.
    if (resources_.empty()) {
        if (const auto& bundle = platform::Bundle::main()) resources_ = bundle->resourcePath();
    }
}

WindowController::~WindowController() {
    if (window_) {
        // Taken off before hide(), so that the dying window's remaining events no longer reach
        // this object; windowWillClose does not run on this path.
        window_->removeEventFilter(this);
        window_->hide();
        // Later, so a window whose controller goes away inside one of its own events survives
        // the rest of that event.
        window_->deleteLater();
    }
}

std::filesystem::path WindowController::interfaceFile() const {
    return resources_ / (nibName_.toStdString() + ".ui");
}

QWidget* WindowController::window() {
    if (window_) return window_;
    const auto path = interfaceFile();
    QFile file(QString::fromStdString(path.string()));
    // An empty folder would leave a relative path, looked up in the working directory, so it fails
    // before the file is opened.
    if (resources_.empty() || !file.open(QIODevice::ReadOnly)) {
        if (!std::exchange(loadFailureLogged_, true)) {
            logMsg(LOG_ERR, sformat("failed to open interface file %@ (%@)", path.string(),
                                    file.errorString().toStdString()));
        }
        return nullptr;
    }
    QUiLoader loader;
    QWidget* loaded = loader.load(&file);
    if (loaded == nullptr) {
        if (!std::exchange(loadFailureLogged_, true)) {
            logMsg(LOG_ERR, sformat("failed to load interface file %@: %@", path.string(),
                                    loader.errorString().toStdString()));
        }
        return nullptr;
    }
    // Stored before the hooks run, because they call window() to find their outlets; with window_
    // still null, that call would load the file again.
    window_ = loaded;
    window_->installEventFilter(this);
    awakeFromNib();
    windowDidLoad();
    return window_;
}

void WindowController::showWindow() {
    if (QWidget* w = window()) {
        w->show();
        w->raise();
    }
}

void WindowController::close() {
    if (window_) window_->close();
}

void WindowController::center() {
    if (!window_) return;
    QScreen* screen = window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    // The frame includes the title bar and borders, and move() places the frame's corner, so both
    // use the same measure.
    QRect frame = window_->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window_->move(frame.topLeft());
}

bool WindowController::eventFilter(QObject* watched, QEvent* event) {
    // A hidden window is closed already; closing it again is no new close.
    if (watched == window_ && event->type() == QEvent::Close && window_->isVisible()) {
        windowWillClose();
    }
    // QObject's filter returns false, so the close still reaches the window: the hook can watch it
    // but not stop it.
    return QObject::eventFilter(watched, event);
}

}  // namespace sentrel::gui
