/*
 * Sends the agent's one-off requests to the service, each over a connection that is resumed, used
 * for a single message and then invalidated. Removal from the allow-list comes in two forms: one
 * returns at once and only logs a refusal, the other blocks and tells its caller how it ended. The
 * exit request expects no answer.
 */
#include "LoginItem/AgentService.h"

#include <syslog.h>

#include "Platform/Utf8.h"
#include "Shared/BuildSettings.h"
#include "Shared/Format.h"
#include "Shared/Logging.h"

namespace sentrel {

using platform::xpc::Connection;

std::shared_ptr<Connection> openServiceConnection(bool launchOnDemand) {
    platform::xpc::ClientOptions options;
    options.socketRoot = settings::kSocketRoot;
    options.launchOnDemand = launchOnDemand;
    return Connection::connectToService(settings::kServiceName, std::move(options));
}

void unWhiteList(const std::string& processPath, std::int64_t device) {
    // Connecting may have to start the service and wait for it; the caller must not wait.
    platform::dispatch::globalQueue().async(
        [processPath, device] { unWhiteList(openServiceConnection(), processPath, device); });
}

void unWhiteList(const std::shared_ptr<Connection>& connection, const std::string& processPath,
                 std::int64_t device) {
    connection->resume();
    // The reply holds the connection until it has been handled.
    auto proxy = connection->remoteObjectProxyWithErrorHandler(
        [connection](platform::xpc::ConnectionError) { connection->invalidate(); });
    // The reply block owns the connection, since the caller may drop its own reference as soon as
    // this returns.
    proxy->unWhitelistProcess(processPath, device, [connection, processPath](bool removed) {
        if (!removed)
            logMsg(LOG_ERR, sformat("failed to remove %@ from whitelist",
                                    platform::utf8::displayText(processPath)));
        connection->invalidate();
    });
}

RemovalOutcome unWhiteListAndWait(const std::shared_ptr<Connection>& connection,
                                  const std::string& processPath, std::int64_t device,
                                  std::chrono::milliseconds timeout) {
    connection->resume();
    // Shared with the reply block, so an answer that comes after the timeout still writes to live
    // memory.
    auto removed = std::make_shared<bool>(false);
    const bool answered = platform::xpc::sendAndWait(
        *connection, timeout, [&](XPCProtocol& proxy, std::function<void()> done) {
            proxy.unWhitelistProcess(processPath, device, [removed, done](bool ok) {
                *removed = ok;
                done();
            });
        });
    // Done before the outcome is looked at, so that every return below leaves the connection
    // closed.
    connection->invalidate();
    if (!answered) return RemovalOutcome::NoAnswer;
    // The flag starts out false, so it means a refusal only once an answer is known to have come.
    if (!*removed) {
        logMsg(LOG_ERR, sformat("failed to remove %@ from whitelist", processPath));
        return RemovalOutcome::Refused;
    }
    return RemovalOutcome::Removed;
}

void sendExitToService() {
    sendExitToService(openServiceConnection(false));
}

void sendExitToService(const std::shared_ptr<Connection>& connection) {
    connection->resume();
    // The plain proxy has no error handler, so the caller does not hear of a failure.
    connection->remoteObjectProxy()->exit();
    connection->invalidate();
}

}  // namespace sentrel
