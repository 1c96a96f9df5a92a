#pragma once
// The user notification centre: alerts with two buttons that stay until the user answers,
// the list of alerts still delivered, and a delegate told of delivery and activation.
//
// Three centres share this interface: the desktop one (session bus notification server), a
// terminal one for sessions without a desktop, and a double for tests.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/PropertyList.h"

namespace platform::notifications {

// How an alert was activated; the numbers are the ones the agent's records use.
enum class ActivationType {
    None = 0,
    ContentsClicked = 1,      // the alert's body
    ActionButtonClicked = 2,  // the action button
};

// How pressing an alert is; the numbers are the desktop notification protocol's.
enum class Urgency { Low = 0, Normal = 1, Critical = 2 };

// One alert. Shared between the agent and the centre: the centre sets activationType before
// it calls the delegate, the agent may replace userInfo later (always on the main thread).
struct UserNotification {
    std::string title;
    std::string subtitle;
    std::optional<std::string> informativeText;
    std::string otherButtonTitle;   // answered by taking the alert away, with no activation
    std::string actionButtonTitle;  // shown only when hasActionButton
    bool hasActionButton = true;
    plist::Dictionary userInfo;
    std::string identifier;  // fixed before delivery; the centre matches alerts by it
    ActivationType activationType = ActivationType::None;
    // A critical alert stays on screen until it is answered.
    Urgency urgency = Urgency::Critical;
    // The sender's icon, an image file; empty: the server's default.
    std::string iconPath;
};

using NotificationPtr = std::shared_ptr<UserNotification>;

class UserNotificationCenter;

// The centres call the delegate on the main thread.
class UserNotificationCenterDelegate {
  public:
    virtual ~UserNotificationCenterDelegate() = default;
    // False keeps the alert off the screen; it is still delivered.
    virtual bool shouldPresentNotification(UserNotificationCenter& center,
                                           const NotificationPtr& notification) = 0;
    virtual void didDeliverNotification(UserNotificationCenter& center,
                                        const NotificationPtr& notification) = 0;
    // The body or the action button was clicked; notification->activationType says which.
    virtual void didActivateNotification(UserNotificationCenter& center,
                                         const NotificationPtr& notification) = 0;
};

class UserNotificationCenter {
  public:
    virtual ~UserNotificationCenter() = default;

    // Not owned; must outlive the centre or be reset first.
    void setDelegate(UserNotificationCenterDelegate* delegate);
    UserNotificationCenterDelegate* delegate() const;

    // Main thread. An alert without an identifier is refused (logged).
    virtual void deliverNotification(const NotificationPtr& notification) = 0;
    // Takes the alert off the screen and out of the delivered list. Main thread.
    virtual void removeDeliveredNotification(const NotificationPtr& notification) = 0;
    // Takes every delivered alert off the screen and out of the list, when its sender ends
    // and nobody is left to answer them. Bounded in time. Main thread.
    virtual void withdrawAllDeliveredNotifications();
    // Safe from any thread.
    std::vector<NotificationPtr> deliveredNotifications() const;
    bool isDelivered(const std::string& identifier) const;

    // Where the centre reports what failed (the agent logs it); standard error by default.
    using ErrorSink = std::function<void(const std::string& message)>;
    void setErrorSink(ErrorSink sink);

  protected:
    // Bookkeeping shared by the centres.
    void addDelivered(const NotificationPtr& notification);
    // The alert with that identifier, taken out of the list; nullptr when it was not there.
    NotificationPtr takeDelivered(const std::string& identifier);
    NotificationPtr findDelivered(const std::string& identifier) const;
    // Asks the delegate; no delegate means show it.
    bool shouldPresent(const NotificationPtr& notification);
    void notifyDelivered(const NotificationPtr& notification);
    void notifyActivated(const NotificationPtr& notification, ActivationType type);
    void reportError(const std::string& message) const;

  private:
    mutable std::mutex m_;
    std::vector<NotificationPtr> delivered_;
    UserNotificationCenterDelegate* delegate_ = nullptr;
    ErrorSink errorSink_;
};

// The centre the agent uses; nullptr until one is set (at start-up).
std::shared_ptr<UserNotificationCenter> defaultUserNotificationCenter();
void setDefaultUserNotificationCenter(std::shared_ptr<UserNotificationCenter> center);

}  // namespace platform::notifications
