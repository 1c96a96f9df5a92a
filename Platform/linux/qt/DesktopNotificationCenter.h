#pragma once
// The notification centre of a desktop session: the org.freedesktop.Notifications server on
// the session bus. Alerts never expire by themselves; the buttons are actions, a click on the
// body is the default action, and the server's ActionInvoked and NotificationClosed signals
// keep the delivered list.

#include <QDBusConnection>
#include <QDBusPendingCall>
#include <QObject>
#include <QString>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "Platform/UserNotifications.h"

namespace platform::notifications {

class DesktopNotificationCenter final : public QObject, public UserNotificationCenter {
    Q_OBJECT

  public:
    static constexpr const char* kService = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";
    static constexpr const char* kInterface = "org.freedesktop.Notifications";
    // Action keys of the buttons; "default" is the body.
    static constexpr const char* kActionKey = "action";
    static constexpr const char* kOtherKey = "other";
    static constexpr const char* kDefaultKey = "default";
    // How long a call to the server may take before it counts as failed.
    static constexpr int kCallTimeoutMs = 10000;

    // Lives on the thread that creates it (the main thread); so do its delegate calls.
    explicit DesktopNotificationCenter(QDBusConnection bus = QDBusConnection::sessionBus(),
                                       QString appName = QStringLiteral("Sentrel"));
    ~DesktopNotificationCenter() override;

    // True when a notification server runs on the bus or the bus can start one.
    static bool serverAvailable(const QDBusConnection& bus);

    void deliverNotification(const NotificationPtr& notification) override;
    void removeDeliveredNotification(const NotificationPtr& notification) override;
    // Waits for the server to take each alert away, at most kWithdrawBudgetMs in all: the
    // process is about to end and would drop calls still queued.
    void withdrawAllDeliveredNotifications() override;
    static constexpr int kWithdrawBudgetMs = 1500;

    // Summary and body as the Notify call carries them, for a server with or without body
    // markup.
    static QString bodyText(const UserNotification& notification, bool markup);

  private slots:
    void onActionInvoked(uint id, const QString& actionKey);
    void onNotificationClosed(uint id, uint reason);
    void onServerGone();

  private:
    bool serverSpeaksMarkup();
    void forget(const std::string& identifier);
    void closeOnServer(uint id);

    QDBusConnection bus_;
    QString appName_;
    std::optional<QDBusPendingCall> capabilitiesCall_;
    std::optional<bool> bodyMarkup_;
    std::map<uint, std::string> identifiers_;  // server id -> alert identifier
    std::map<std::string, uint> serverIds_;    // alert identifier -> server id
    std::set<std::string> awaitingId_;         // sent, no id back yet
};

}  // namespace platform::notifications
