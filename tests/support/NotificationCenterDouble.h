#pragma once
// A notification centre for tests: it keeps what was delivered and lets the test answer an
// alert as a user would. Delegate calls happen at once, on the test's thread.

#include <string>
#include <vector>

#include "Platform/UserNotifications.h"

namespace sentrel::test {

class NotificationCenterDouble final : public platform::notifications::UserNotificationCenter {
  public:
    using NotificationPtr = platform::notifications::NotificationPtr;

    void deliverNotification(const NotificationPtr& notification) override;
    void removeDeliveredNotification(const NotificationPtr& notification) override;

    // The user's answers. Each returns false when no such alert is delivered (or it has no
    // action button, for clickActionButton).
    bool clickActionButton(const std::string& identifier);
    bool clickOtherButton(const std::string& identifier);
    bool clickBody(const std::string& identifier);
    bool close(const std::string& identifier);

    // Every alert handed to deliverNotification, in order, and those the delegate let show.
    std::vector<NotificationPtr> delivered;
    std::vector<NotificationPtr> presented;
    // Identifiers passed to removeDeliveredNotification that were still delivered.
    std::vector<std::string> removed;
};

}  // namespace sentrel::test
