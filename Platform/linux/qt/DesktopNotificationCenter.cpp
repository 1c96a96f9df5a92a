/*
 * Shows alerts through the desktop's notification server on D-Bus and turns the server's signals
 * back into clicks and removals. A delivery lists the alert first, sends Notify without waiting
 * for its answer, and learns the server's id only when the reply arrives. From then on two maps
 * pair that id with the alert's identifier; signals carry just the id, so the maps must change
 * together. Removal drops the alert from the list and the maps before closing it on the server.
 * Whether the server reads markup is asked once, awaited when a body is first built, and asked
 * again after the server goes.
 */
#include "Platform/linux/qt/DesktopNotificationCenter.h"

#include "Platform/Utf8.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QElapsedTimer>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

namespace platform::notifications {

namespace {

QString fromUtf8(const std::string& s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// Servers take an icon file as a file: URI.
QString iconUri(const std::string& path) {
    if (path.empty()) return QString();
    return QUrl::fromLocalFile(fromUtf8(path)).toString(QUrl::FullyEncoded);
}

// One field of the body: a single line, and inert for a server that reads markup.
QString bodyField(const std::string& text, bool markup) {
    // Escaping comes last so that it covers whatever displayText() returns: a<b is sent as a&lt;b.
    QString field = fromUtf8(utf8::displayText(text));
    return markup ? field.toHtmlEscaped() : field;
}

}  // namespace

DesktopNotificationCenter::DesktopNotificationCenter(QDBusConnection bus, QString appName)
    : bus_(std::move(bus)), appName_(std::move(appName)) {
    // Naming the service restricts both signals to the server that owns the name: the bus
    // delivers them only from that owner, so no other client on the bus can answer alerts.
    bus_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                 SLOT(onActionInvoked(uint, QString)));
    bus_.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                 SLOT(onNotificationClosed(uint, uint)));
    // A server replaced without a gap shows up only as a change of owner. When one simply exits,
    // both handlers can run; the second finds the maps already empty.
    auto* watcher = new QDBusServiceWatcher(
        kService, bus_,
        QDBusServiceWatcher::WatchForUnregistration | QDBusServiceWatcher::WatchForOwnerChange,
        this);
    connect(watcher, &QDBusServiceWatcher::serviceUnregistered, this,
            &DesktopNotificationCenter::onServerGone);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString& oldOwner, const QString&) {
                // An empty old owner means a server has just appeared, so there are no alerts of a
                // previous one to drop.
                if (!oldOwner.isEmpty()) onServerGone();
            });

    auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                               QStringLiteral("GetCapabilities"));
    // Sent now without waiting, so the answer is often there by the time serverSpeaksMarkup()
    // needs it.
    capabilitiesCall_ = bus_.asyncCall(call, kCallTimeoutMs);
}

DesktopNotificationCenter::~DesktopNotificationCenter() = default;

// A server that is not running still counts if the bus can start it on demand, which the list of
// activatable names tells.
bool DesktopNotificationCenter::serverAvailable(const QDBusConnection& bus) {
    if (!bus.isConnected() || bus.interface() == nullptr) return false;
    auto* iface = bus.interface();
    if (iface->isServiceRegistered(kService).value()) return true;
    QDBusReply<QStringList> activatable = iface->call(QStringLiteral("ListActivatableNames"));
    return activatable.isValid() && activatable.value().contains(kService);
}

// The subtitle comes first, then the text, each on its own line. A missing one leaves no blank
// line, and with neither the body is empty.
QString DesktopNotificationCenter::bodyText(const UserNotification& n, bool markup) {
    QStringList lines;
    if (!n.subtitle.empty()) lines << bodyField(n.subtitle, markup);
    if (n.informativeText) lines << bodyField(*n.informativeText, markup);
    return lines.join(QLatin1Char('\n'));
}

// May block until the server answers or the call times out. Only a real answer is cached; after an
// error the next alert asks again.
bool DesktopNotificationCenter::serverSpeaksMarkup() {
    if (bodyMarkup_) return *bodyMarkup_;
    if (!capabilitiesCall_) {
        auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                   QStringLiteral("GetCapabilities"));
        capabilitiesCall_ = bus_.asyncCall(call, kCallTimeoutMs);
    }
    QDBusPendingReply<QStringList> reply = *capabilitiesCall_;
    reply.waitForFinished();
    // Cleared on success and failure alike, so that a later question sends a new call instead of
    // reading the old reply.
    capabilitiesCall_.reset();
    if (reply.isError()) {
        // Unknown: escape, which at worst shows an entity as it is written.
        return true;
    }
    bodyMarkup_ = reply.value().contains(QStringLiteral("body-markup"));
    return *bodyMarkup_;
}

void DesktopNotificationCenter::deliverNotification(const NotificationPtr& notification) {
    if (!notification || notification->identifier.empty()) {
        reportError("desktop alerts: an alert without identifier cannot be delivered");
        return;
    }
    // A repeated delivery replaces the alert on the screen too.
    uint replaces = 0;
    // Zero asks the server for a new alert; a known id asks it to replace that one in place.
    if (auto it = serverIds_.find(notification->identifier); it != serverIds_.end()) {
        replaces = it->second;
    }
    // Must come before the call is sent: the reply handler takes an unlisted alert for one removed
    // in the meantime and closes it.
    addDelivered(notification);
    if (!shouldPresent(notification)) {
        // An alert that is not to be presented still counts as delivered, but it has no server id.
        notifyDelivered(notification);
        return;
    }

    QStringList actions;
    // The list is flat, key then label. With an action button it holds six strings: default key
    // and empty label, action key and title, other key and title.
    actions << kDefaultKey << QString();
    if (notification->hasActionButton) {
        actions << kActionKey << fromUtf8(notification->actionButtonTitle);
    }
    actions << kOtherKey << fromUtf8(notification->otherButtonTitle);
    QVariantMap hints;
    // The hint has to travel as a single byte. D-Bus takes the type from the variant, so an int
    // here would be sent as a different type.
    hints.insert(QStringLiteral("urgency"),
                 QVariant::fromValue(uchar(static_cast<int>(notification->urgency))));
    // Keeps the alert after an action, where the server knows the hint; we close it ourselves.
    hints.insert(QStringLiteral("resident"), true);
    const QString icon = iconUri(notification->iconPath);
    if (!icon.isEmpty()) hints.insert(QStringLiteral("image-path"), icon);

    auto call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // The C++ type of each argument sets its D-Bus type, so the uint and the qint32 matter as much
    // as the order.
    call << appName_ << replaces << icon << fromUtf8(notification->title)
         << bodyText(*notification, serverSpeaksMarkup()) << actions << hints
         << qint32(0);  // never expires
    const std::string identifier = notification->identifier;
    awaitingId_.insert(identifier);
    // As a child of this object the watcher goes with it, so the handler cannot run on a destroyed
    // center. The handler holds copies because it outlives this call.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, identifier, notification](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                awaitingId_.erase(identifier);
                QDBusPendingReply<uint> reply = *w;
                if (reply.isError()) {
                    reportError("desktop alerts: the notification server did not show \"" +
                                utf8::displayText(notification->title) +
                                "\": " + reply.error().message().toStdString());
                    // An alert the server refused leaves the list again, and notifyDelivered() is
                    // not called for it.
                    takeDelivered(identifier);
                    return;
                }
                uint id = reply.value();
                if (!isDelivered(identifier)) {
                    // Removed while the server was still answering.
                    closeOnServer(id);
                    return;
                }
                // The server may answer a replacement with a new id. If 7 became 9, the entry for
                // 7 has to go, or a late close signal for 7 would remove the alert now shown as 9.
                if (auto old = serverIds_.find(identifier);
                    old != serverIds_.end() && old->second != id) {
                    identifiers_.erase(old->second);
                }
                identifiers_[id] = identifier;
                serverIds_[identifier] = id;
                notifyDelivered(notification);
            });
}

void DesktopNotificationCenter::removeDeliveredNotification(const NotificationPtr& notification) {
    if (!notification) return;
    takeDelivered(notification->identifier);
    auto it = serverIds_.find(notification->identifier);
    if (it == serverIds_.end()) return;  // not shown yet: closed once its id comes back
    // Copied out because forget() erases the entry the iterator points at.
    uint id = it->second;
    forget(notification->identifier);
    closeOnServer(id);
}

// Closes the alerts one after another with blocking calls that share a single time budget, so a
// slow server cannot hold up the caller once per alert.
void DesktopNotificationCenter::withdrawAllDeliveredNotifications() {
    QElapsedTimer elapsed;
    elapsed.start();
    for (const auto& notification : deliveredNotifications()) {
        takeDelivered(notification->identifier);
        auto it = serverIds_.find(notification->identifier);
        if (it == serverIds_.end()) continue;
        const uint id = it->second;
        forget(notification->identifier);
        const qint64 left = kWithdrawBudgetMs - elapsed.elapsed();
        // Continues instead of stopping: the remaining alerts are still dropped from the list and
        // the maps, just not closed on the server.
        if (left <= 0) continue;
        auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                   QStringLiteral("CloseNotification"));
        call << id;
        bus_.call(call, QDBus::Block, int(left));
    }
}

// A click on the contents or the action button is reported; the other button only removes the
// alert. An action key for an alert without an action button falls through to the return and
// changes nothing.
void DesktopNotificationCenter::onActionInvoked(uint id, const QString& actionKey) {
    auto it = identifiers_.find(id);
    if (it == identifiers_.end()) return;  // not ours
    const std::string identifier = it->second;
    NotificationPtr alert = findDelivered(identifier);
    if (!alert) return;
    if (actionKey == QLatin1String(kActionKey) && alert->hasActionButton) {
        // Told while the alert is still listed, so a watcher of the list sees it leave only
        // after the click was handled.
        notifyActivated(alert, ActivationType::ActionButtonClicked);
    } else if (actionKey == QLatin1String(kDefaultKey)) {
        notifyActivated(alert, ActivationType::ContentsClicked);
    } else if (actionKey != QLatin1String(kOtherKey)) {
        return;  // no action of ours
    }
    takeDelivered(identifier);
    // Forgotten before it is closed, so the NotificationClosed signal that follows finds no entry
    // and does nothing.
    forget(identifier);
    closeOnServer(id);
}

// The reason is ignored: however the alert left the screen, it leaves the list and the maps.
void DesktopNotificationCenter::onNotificationClosed(uint id, uint /*reason*/) {
    auto it = identifiers_.find(id);
    if (it == identifiers_.end()) return;
    const std::string identifier = it->second;
    takeDelivered(identifier);
    forget(identifier);
}

void DesktopNotificationCenter::onServerGone() {
    // The server took its alerts with it; a new one may speak differently.
    for (const auto& [id, identifier] : identifiers_) takeDelivered(identifier);
    // A new server hands out its own ids, so an old entry could match an alert that is not the one
    // it was stored for.
    identifiers_.clear();
    serverIds_.clear();
    bodyMarkup_.reset();
}

// Touches the two maps only; the list of delivered alerts is the caller's business. The id is used
// before its entry is erased.
void DesktopNotificationCenter::forget(const std::string& identifier) {
    auto it = serverIds_.find(identifier);
    if (it == serverIds_.end()) return;
    identifiers_.erase(it->second);
    serverIds_.erase(it);
}

// Nobody waits for the answer, so a failed close goes unreported.
void DesktopNotificationCenter::closeOnServer(uint id) {
    auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                               QStringLiteral("CloseNotification"));
    call << id;
    bus_.asyncCall(call, kCallTimeoutMs);
}

}  // namespace platform::notifications
