/*
 * Plays a notification centre synchronously: delivery lists the alert, asks whether to present it
 * and reports it, and the answer methods then look it up by identifier. An answer that succeeds
 * takes the alert off the list, so a second answer to it returns false.
 */
#include "tests/support/NotificationCenterDouble.h"

namespace sentrel::test {

using platform::notifications::ActivationType;

void NotificationCenterDouble::deliverNotification(const NotificationPtr& notification) {
    delivered.push_back(notification);
    addDelivered(notification);
    // Decided between listing and the delivered notice; an alert that is not presented stays
    // listed and can still be clicked.
    if (shouldPresent(notification)) presented.push_back(notification);
    notifyDelivered(notification);
}

void NotificationCenterDouble::removeDeliveredNotification(const NotificationPtr& notification) {
    if (notification && takeDelivered(notification->identifier)) {
        removed.push_back(notification->identifier);
    }
}

// As the real centres do: the delegate hears of a click while the alert is still listed.
bool NotificationCenterDouble::clickActionButton(const std::string& identifier) {
    auto alert = findDelivered(identifier);
    if (!alert || !alert->hasActionButton) return false;
    notifyActivated(alert, ActivationType::ActionButtonClicked);
    takeDelivered(identifier);
    return true;
}

// Takes the alert off the list without a notifyActivated call, as close() does.
bool NotificationCenterDouble::clickOtherButton(const std::string& identifier) {
    return takeDelivered(identifier) != nullptr;
}

bool NotificationCenterDouble::clickBody(const std::string& identifier) {
    auto alert = findDelivered(identifier);
    if (!alert) return false;
    notifyActivated(alert, ActivationType::ContentsClicked);
    takeDelivered(identifier);
    return true;
}

bool NotificationCenterDouble::close(const std::string& identifier) {
    return takeDelivered(identifier) != nullptr;
}

}  // namespace sentrel::test
