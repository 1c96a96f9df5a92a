#include "Platform/UserNotifications.h"

#include <algorithm>
#include <cstdio>

namespace platform::notifications {

void UserNotificationCenter::setDelegate(UserNotificationCenterDelegate* delegate) {
    std::lock_guard lock(m_);
    delegate_ = delegate;
}

UserNotificationCenterDelegate* UserNotificationCenter::delegate() const {
    std::lock_guard lock(m_);
    return delegate_;
}

void UserNotificationCenter::withdrawAllDeliveredNotifications() {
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
    delivered_.push_back(notification);
}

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
    return d == nullptr || d->shouldPresentNotification(*this, notification);
}

void UserNotificationCenter::notifyDelivered(const NotificationPtr& notification) {
    if (auto* d = delegate()) d->didDeliverNotification(*this, notification);
}

void UserNotificationCenter::notifyActivated(const NotificationPtr& notification,
                                             ActivationType type) {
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
    if (sink) {
        sink(message);
    } else {
        std::fprintf(stderr, "%s\n", escapeControlCharacters(message).c_str());
    }
}

namespace {

std::mutex defaultMutex;
std::shared_ptr<UserNotificationCenter> defaultCenter;

void appendHex(std::string& out, unsigned char byte) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xf];
}

// Length of the well-formed UTF-8 sequence at text[i], or 0 when it is not one.
std::size_t utf8SequenceLength(const std::string& text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned min = 0;
    unsigned cp = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2, cp = lead & 0x1f, min = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3, cp = lead & 0x0f, min = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    // C1 controls: some terminals act on them as they do on ESC sequences.
    if (cp >= 0x80 && cp <= 0x9f) return 0;
    return length;
}

}  // namespace

std::shared_ptr<UserNotificationCenter> defaultUserNotificationCenter() {
    std::lock_guard lock(defaultMutex);
    return defaultCenter;
}

void setDefaultUserNotificationCenter(std::shared_ptr<UserNotificationCenter> center) {
    std::lock_guard lock(defaultMutex);
    defaultCenter = std::move(center);
}

std::string escapeControlCharacters(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            std::size_t length = utf8SequenceLength(text, i);
            if (length == 0) {
                appendHex(out, c);
                ++i;
            } else {
                out.append(text, i, length);
                i += length;
            }
            continue;
        }
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    appendHex(out, c);
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    return out;
}

}  // namespace platform::notifications
