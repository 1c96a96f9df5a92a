/*
 * Asks the session bus once, at creation, whether a notification server runs or can be started;
 * the answer fixes which centre the caller holds from then on.
 */
#include "Platform/linux/qt/SessionNotificationCenter.h"

#include <QDBusConnection>

#include "Platform/linux/TerminalNotificationCenter.h"
#include "Platform/linux/qt/DesktopNotificationCenter.h"

namespace platform::notifications {

std::shared_ptr<UserNotificationCenter> makeSessionNotificationCenter(int inFd, int outFd) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (DesktopNotificationCenter::serverAvailable(bus)) {
        return std::make_shared<DesktopNotificationCenter>(bus);
    }
    return std::make_shared<TerminalNotificationCenter>(inFd, outFd);
}

}  // namespace platform::notifications
