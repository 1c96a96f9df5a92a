/*
 * Runs a controller's window as a modal session on behalf of a background thread, and turns a
 * label into a link. makeModal hands its work to the main thread and blocks until a nested event
 * loop there has ended. The address of that loop sits in a list shared with stopModal, which ends
 * the last one entered. The list has no lock, so stopModal must be called on the main thread too.
 */
#include "Shared/gui/WindowHelpers.h"

#include <syslog.h>
#include <QCoreApplication>
#include <QEventLoop>
#include <QLabel>
#include <QThread>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "Shared/Logging.h"
#include "Shared/gui/WindowController.h"

namespace sentrel::gui {

namespace {

constexpr int kModalLooks = 20;
// The pause also follows the last look, so 20 looks of 50 ms give up after about one second plus
// the time the looks take.
constexpr auto kModalLookInterval = std::chrono::milliseconds(50);

// The loops of the modal sessions now running, innermost last. Main thread only.
std::vector<QEventLoop*>& modalLoops() {
    static std::vector<QEventLoop*> loops;
    return loops;
}

}  // namespace

void makeModal(WindowController& controller) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        logMsg(LOG_ERR, "failed to show a modal window: no application is running");
        return;
    }
    if (QThread::currentThread() == app->thread()) {
        // It would wait for the main thread on the main thread.
        logMsg(LOG_ERR, "failed to show a modal window: makeModal was called on the main thread");
        return;
    }
    for (int look = 0; look < kModalLooks; ++look) {
        // Written by the main thread through a reference; the blocking connection keeps this
        // variable alive until the lambda has returned.
        bool ran = false;
        QMetaObject::invokeMethod(
            app,
            [&] {
                QWidget* window = controller.window();
                if (window == nullptr) return;
                ran = true;
                window->setWindowModality(Qt::ApplicationModal);
                window->show();
                window->raise();
                window->activateWindow();
                QEventLoop loop;
                // A window destroyed mid-session can no longer end it.
                QObject::connect(window, &QObject::destroyed, &loop, &QEventLoop::quit);
                modalLoops().push_back(&loop);
                // Events are still handled in here, so another session can nest inside this one.
                // An outer loop told to quit returns only after the inner one has.
                loop.exec(QEventLoop::DialogExec);
                // Must happen before loop goes out of scope, or stopModal would reach a destroyed
                // loop.
                std::erase(modalLoops(), &loop);
            },
            Qt::BlockingQueuedConnection);
        if (ran) return;
        std::this_thread::sleep_for(kModalLookInterval);
    }
}

void stopModal() {
    // The entry leaves the list only when exec() returns, so two calls from one event handler both
    // reach the same loop.
    if (!modalLoops().empty()) modalLoops().back()->quit();
}

void makeTextViewHyperlink(QLabel* field, const QUrl& url) {
    if (field == nullptr) return;
    // The field's text is shown as it is written, never read as markup.
    QString text = field->text().toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    field->setTextFormat(Qt::RichText);
    // Both values go in with a single arg() call: with two chained calls, a "%2F" inside the
    // address would be taken for the marker %2.
    field->setText(QStringLiteral("<a href=\"%1\" style=\"color: blue; text-decoration: "
                                  "underline;\">%2</a>")
                       .arg(url.toString(QUrl::FullyEncoded).toHtmlEscaped(), text));
    field->setOpenExternalLinks(true);
    field->setTextInteractionFlags(Qt::TextBrowserInteraction);
}

}  // namespace sentrel::gui
