#pragma once
// Turns the events that passed the alert gate into alerts in the notification centre, and acts
// on the user's answers: "block" has the service kill the process, "allow" opens the
// always-allow window once the alert has left the centre.
//
// Threads: everything runs on the main thread except the delivery watchers, which poll the
// centre's delivered list from the global queue and hand their result back to the main queue.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "LoginItem/AVMonitor.h"
#include "LoginItem/AlertSink.h"
#include "LoginItem/ServiceConnection.h"
#include "Platform/UserNotifications.h"

namespace sentrel {

class RememberWindowController;

// Opens the always-allow window for an allowed alert, shown and brought to the front; the
// monitor keeps what it returns in rememberPopups until the window closes (nullptr: nothing
// to keep). Main thread.
using RememberWindowFactory = std::function<std::shared_ptr<RememberWindowController>(
    const platform::notifications::NotificationPtr& alert, AVMonitor& monitor)>;

// User-info keys of an alert.
inline constexpr const char* kAlertProcessID = "processID";
inline constexpr const char* kAlertProcessPath = "processPath";
inline constexpr const char* kAlertProcessName = "processName";
inline constexpr const char* kAlertDevice = "device";
inline constexpr const char* kAlertType = "alertType";
inline constexpr const char* kAlertActivationType = "activationType";
// "activationType" of an alert that left the centre without a click on its action button.
inline constexpr std::int64_t kActivationTypeClosed = 4;

class AlertPresenter final : public AlertSink,
                             public platform::notifications::UserNotificationCenterDelegate,
                             public std::enable_shared_from_this<AlertPresenter> {
  public:
    using Duration = std::chrono::steady_clock::duration;
    using NotificationPtr = platform::notifications::NotificationPtr;
    using UserNotificationCenter = platform::notifications::UserNotificationCenter;

    // How often a watcher looks whether its alert is still delivered.
    static constexpr Duration kWatchInterval = std::chrono::milliseconds(250);
    // How long a deactivation alert stays once every activation alert of its device was
    // answered.
    static constexpr Duration kDeactivationAlertLifetime = std::chrono::seconds(2);

    // Makes the presenter the monitor's alert sink. center: nullptr means the default centre,
    // looked up at each delivery.
    static std::shared_ptr<AlertPresenter> attach(const std::shared_ptr<AVMonitor>& monitor,
                                                  std::shared_ptr<UserNotificationCenter> center,
                                                  ServiceConnectionFactory service,
                                                  RememberWindowFactory rememberWindows);
    ~AlertPresenter() override;
    AlertPresenter(const AlertPresenter&) = delete;
    AlertPresenter& operator=(const AlertPresenter&) = delete;

    // The rest of generateNotification after the gate: builds and delivers the alert.
    void showAlert(const ActivationEventPtr& event) override;

    bool shouldPresentNotification(UserNotificationCenter& center,
                                   const NotificationPtr& notification) override;
    // Starts the delivery watcher.
    void didDeliverNotification(UserNotificationCenter& center,
                                const NotificationPtr& notification) override;
    // The answer handler.
    void didActivateNotification(UserNotificationCenter& center,
                                 const NotificationPtr& notification) override;

  private:
    AlertPresenter(const std::shared_ptr<AVMonitor>& monitor,
                   std::shared_ptr<UserNotificationCenter> center, ServiceConnectionFactory service,
                   RememberWindowFactory rememberWindows);
    std::shared_ptr<UserNotificationCenter> center() const;
    // The alert for an event, not yet delivered; nullptr when the monitor is gone.
    NotificationPtr makeAlert(const ActivationEvent& event) const;
    void watch(std::weak_ptr<UserNotificationCenter> center, NotificationPtr notification);
    void removeWhenAnswered(AVMonitor& monitor, const ActivationEvent& event,
                            const NotificationPtr& alert);
    void openRememberWindow(AVMonitor& monitor, const NotificationPtr& alert);
    void block(const platform::plist::Dictionary& userInfo);

    const std::weak_ptr<AVMonitor> monitor_;
    const std::shared_ptr<UserNotificationCenter> center_;
    const ServiceConnectionFactory service_;
    const RememberWindowFactory rememberWindows_;
    // The centre that has this presenter as its delegate, to let go of it at the end.
    std::weak_ptr<UserNotificationCenter> delegating_;
};

// The agent's icon on its alerts: a file in the agent bundle's Resources; empty when the
// running program has none (tests).
inline constexpr const char* kAlertIconName = "AppIcon.png";
std::string alertIconPath();

// A new random UUID in its canonical upper-case form.
std::string newUUIDString();

// One-line text of a user-info dictionary for the log, strings quoted and escaped, so that a
// process name cannot forge a line or a field.
std::string describeUserInfo(const platform::plist::Dictionary& info);

}  // namespace sentrel
