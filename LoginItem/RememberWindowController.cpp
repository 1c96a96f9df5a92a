/*
 * Asks whether a program may keep using a device, and passes a yes on to the service. configure()
 * copies the alert's details into fields and words the question; a click reaches buttonHandler(),
 * which may send the request and then closes the window. The request outlives the window, so its
 * reply works on copies and shared state instead of this object. Closing queues the removal from
 * the monitor's list.
 */
#include "LoginItem/RememberWindowController.h"

#include <syslog.h>

#include <QCoreApplication>
#include <QPalette>
#include <QPushButton>
#include <QVariant>
#include <atomic>

#include "Platform/Utf8.h"
#include "Shared/Format.h"
#include "Shared/Logging.h"
#include "Shared/gui/Outlet.h"
#include "ui_RememberPopup.h"

namespace sentrel {

namespace {

std::string stringValue(const platform::plist::Dictionary& info, const char* key) {
    auto it = info.find(key);
    if (it == info.end() || it->second.string() == nullptr) return {};
    return *it->second.string();
}

std::int64_t integerValue(const platform::plist::Dictionary& info, const char* key) {
    auto it = info.find(key);
    return it == info.end() ? 0 : it->second.integer().value_or(0);
}

// A missing or non-integer "device" arrives here as 0 and gives the neutral "device";
// kDeviceCamera, for instance, gives "always allow X to use the camera?".
const char* deviceName(std::int64_t device) {
    if (device == kDeviceMicrophone) return "mic";
    if (device == kDeviceCamera) return "camera";
    return "device";
}

}  // namespace

RememberWindowController::RememberWindowController(ServiceConnectionFactory connect,
                                                   std::filesystem::path resources)
    : WindowController(QStringLiteral("RememberPopup"), std::move(resources)),
      connect_(std::move(connect)) {}

void RememberWindowController::awakeFromNib() {
    QWidget* w = window();
    windowText = SENTREL_OUTLET(w, Ui::RememberPopup, windowText);
    for (QPushButton* button : {SENTREL_OUTLET(w, Ui::RememberPopup, noButton),
                                SENTREL_OUTLET(w, Ui::RememberPopup, yesButton)}) {
        // With this as the context object, Qt drops the connection when the controller is
        // destroyed, so the lambda cannot run on a dead one.
        if (button)
            connect(button, &QPushButton::clicked, this, [this, button] { buttonHandler(button); });
    }
    center();
}

void RememberWindowController::windowDidLoad() {
    QWidget* w = window();
    QPalette palette = w->palette();
    palette.setColor(QPalette::Window, Qt::white);
    w->setPalette(palette);
    w->setAutoFillBackground(true);
}

void RememberWindowController::configure(const platform::notifications::UserNotification& alert,
                                         RememberWindowMonitor monitor) {
    avMonitor = std::move(monitor);
    const std::string name = stringValue(alert.userInfo, "processName");
    processPath = stringValue(alert.userInfo, "processPath");
    device = integerValue(alert.userInfo, "device");
    window();  // the outlets
    if (windowText) {
        // A program can name itself anything: show the name as it is, never as markup.
        windowText->setTextFormat(Qt::PlainText);
        windowText->setText(
            QString::fromStdString(sformat("always allow %@ to use the %@?",
                                           platform::utf8::displayText(name), deviceName(device))));
    }
}

void RememberWindowController::buttonHandler(QAbstractButton* sender) {
    // A button without a "tag" property yields 0, which is not kConfirmTag, so it just closes the
    // window.
    if (sender && sender->property("tag").toInt() == kConfirmTag) whitelist();
    close();
}

void RememberWindowController::whitelist() {
    const std::string path = processPath;
    std::shared_ptr<ServiceConnection> connection =
        path.empty() || !connect_ ? nullptr : connect_();
    // A service that cannot be reached sends no reply, and that is not logged: only a
    // refusal is.
    if (!connection) return;
    // Once the connection has failed, a late reply changes nothing.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // The handler holds the flag and not the connection; capturing the connection would make it
    // own itself through its own handler.
    connection->setFailureHandler([answered] { answered->store(true); });
    auto reload = avMonitor.loadWhitelist;
    // The reply holds the connection until it has run; this window may be gone by then.
    connection->proxy().whitelistProcess(
        path, device, [connection, reload, path, answered](bool added) {
            // The exchange tests and claims the flag in one step, so of a failure and a reply on
            // different threads the first one counts.
            if (answered->exchange(true)) return;
            if (added) {
                if (reload) reload();
            } else {
                logMsg(LOG_ERR,
                       sformat("failed to whitelist: %@", platform::utf8::displayText(path)));
            }
            connection->invalidate();
        });
}

void RememberWindowController::windowWillClose() {
    // After the close event: the monitor may release this controller when it unregisters it.
    QPointer<RememberWindowController> self(this);
    // The hooks are copied because the queued call runs later; self turns null if the controller
    // is destroyed before then, and the call does nothing.
    auto monitor = avMonitor;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, monitor] {
            if (!self || !monitor.unregister) return;
            if (monitor.lock) {
                MutexLock lock(*monitor.lock);
                // The list may hold the last reference, so this call can destroy the controller;
                // nothing may touch self after it.
                monitor.unregister(self.data());
            } else {
                monitor.unregister(self.data());
            }
        },
        Qt::QueuedConnection);
}

}  // namespace sentrel
