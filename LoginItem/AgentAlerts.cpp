/*
 * Wires alert delivery together at start-up: it settles on a notification centre, then attaches a
 * presenter to the monitor, with one connection factory serving both the presenter and the
 * always-allow windows.
 */
#include "LoginItem/AgentAlerts.h"

#include <syslog.h>

#include <QCoreApplication>  // needs the Qt application: not part of the Qt-free core

#include "LoginItem/RememberWindowOpener.h"
#include "LoginItem/XPCServiceConnection.h"
#include "Platform/linux/qt/SessionNotificationCenter.h"
#include "Shared/Logging.h"

namespace sentrel {

namespace notifications = platform::notifications;

std::shared_ptr<AlertPresenter> startAgentAlerts(const std::shared_ptr<AVMonitor>& monitor) {
    auto center = notifications::defaultUserNotificationCenter();
    if (!center) {
        center = notifications::makeSessionNotificationCenter();
        // Set before the centre becomes the default, so whoever looks it up gets one that already
        // logs.
        center->setErrorSink([](const std::string& message) { logMsg(LOG_ERR, message); });
        notifications::setDefaultUserNotificationCenter(center);
    }
    ServiceConnectionFactory service = xpcServiceConnectionFactory();
    return AlertPresenter::attach(monitor, center, service, makeRememberWindowFactory(service));
}

}  // namespace sentrel
