/*
 * Keeps the list of delivered notifications and passes presentation, delivery and activation
 * events to one delegate. One mutex guards the list, the delegate pointer and the error sink. Each
 * is copied out under the lock and used after it is released, so a callback can call back into the
 * center without deadlock. A separate mutex guards the process-wide default center.
 */
#include "Platform/UserNotifications.h"

#include "Platform/Utf8.h"

#include <algorithm>
#include <cstdio>

namespace platform::notifications {

// The center does not own the delegate: it must outlive any callback already under way, since
// replacing it here does not wait for one.
void UserNotificationCenter::setDelegate(UserNotificationCenterDelegate* delegate) {
    std::lock_guard lock(m_);
    delegate_ = delegate;
}

UserNotificationCenterDelegate* UserNotificationCenter::delegate() const {
    std::lock_guard lock(m_);
    return delegate_;
}

void UserNotificationCenter::withdrawAllDeliveredNotifications() {
    // Loops over a copy, so removals may change the list meanwhile.
    for (const auto& notification : deliveredNotifications())
        removeDeliveredNotification(notification);
}

std::vector<NotificationPtr> UserNotificationCenter::deliveredNotifications() const {
    std::lock_guard lock(m_);
    return delivered_;
}

bool UserNotificationCenter::isDelivered(const std::string& identifier) const {
    return findDelivered(identifier) != nullptr;
}

void UserNotificationCenter::addDelivered(const NotificationPtr& notification) {
    std::lock_guard lock(m_);
    // Delivering the same alert again replaces it, as it replaces the one on the screen.
    std::erase_if(delivered_, [&](const NotificationPtr& n) {
        return n->identifier == notification->identifier;
    });
    // Appending after the erase keeps the newest last: adding A to [A, B] gives [B, A].
    delivered_.push_back(notification);
}

// Search and removal share one lock, so of two callers racing for one delivered entry, only one
// gets it and the other nullptr.
NotificationPtr UserNotificationCenter::takeDelivered(const std::string& identifier) {
    std::lock_guard lock(m_);
    auto it = std::find_if(delivered_.begin(), delivered_.end(),
                           [&](const NotificationPtr& n) { return n->identifier == identifier; });
    if (it == delivered_.end()) return nullptr;
    NotificationPtr found = *it;
    delivered_.erase(it);
    return found;
}

NotificationPtr UserNotificationCenter::findDelivered(const std::string& identifier) const {
    std::lock_guard lock(m_);
    for (const auto& n : delivered_) {
        if (n->identifier == identifier) return n;
    }
    return nullptr;
}

bool UserNotificationCenter::shouldPresent(const NotificationPtr& notification) {
    auto* d = delegate();
    // Without a delegate, everything is presented.
    return d == nullptr || d->shouldPresentNotification(*this, notification);
}

void UserNotificationCenter::notifyDelivered(const NotificationPtr& notification) {
    if (auto* d = delegate()) d->didDeliverNotification(*this, notification);
}

void UserNotificationCenter::notifyActivated(const NotificationPtr& notification,
                                             ActivationType type) {
    // Set before the callback, so the delegate can read it from the notification.
    notification->activationType = type;
    if (auto* d = delegate()) d->didActivateNotification(*this, notification);
}

void UserNotificationCenter::setErrorSink(ErrorSink sink) {
    std::lock_guard lock(m_);
    errorSink_ = std::move(sink);
}

void UserNotificationCenter::reportError(const std::string& message) const {
    ErrorSink sink;
    {
        std::lock_guard lock(m_);
        sink = errorSink_;
    }
    // An empty sink falls back to stderr.
    if (sink) {
        sink(message);
    } else {
        std::fprintf(stderr, "%s\n", utf8::displayText(message).c_str());
    }
}

namespace {

std::mutex defaultMutex;
std::shared_ptr<UserNotificationCenter> defaultCenter;

}  // namespace

// Null until one is set; the returned pointer keeps its center alive even after a replacement.
std::shared_ptr<UserNotificationCenter> defaultUserNotificationCenter() {
    std::lock_guard lock(defaultMutex);
    return defaultCenter;
}

void setDefaultUserNotificationCenter(std::shared_ptr<UserNotificationCenter> center) {
    std::lock_guard lock(defaultMutex);
    defaultCenter = std::move(center);
}

}  // namespace platform::notifications
