/*
 * Brings the service up in a fixed order and then stays in the main loop. The process is first cut
 * off from what its starter handed it, then the configuration, user account and certificate are
 * checked, and only then is the socket made. Each accepted client gets its own service object from
 * the factory given to the delegate. Failures before the loop are logged and return 1.
 */
#include "SentrelXPC/RunService.h"

#include <syslog.h>
#include <unistd.h>

#include <memory>

#include "Platform/Dispatch.h"
#include "Platform/Security.h"
#include "Platform/XPC.h"
#include "SentrelXPC/HelperPrograms.h"
#include "SentrelXPC/ListenerDelegate.h"
#include "SentrelXPC/SentrelXPC.h"
#include "SentrelXPC/ServiceEnvironment.h"
#include "Shared/BuildSettings.h"
#include "Shared/Exception.h"
#include "Shared/Format.h"
#include "Shared/Logging.h"

namespace sentrel {

int runService(const ServiceConfig& config) {
    installExceptionHandlers();
    service::clearEnvironment();
    service::detachInheritedFiles();
    const auto& bundle = platform::Bundle::main();
    if (bundle && config.redirectLog) config.redirectLog(*bundle);

    // Checked here because calling an empty std::function throws, and both are called further
    // down.
    if (!config.enumerator || !config.socketRoot) {
        logMsg(LOG_ERR, "XPC: the service was built without an enumerator or socket folder");
        return 1;
    }
    // The real user is the one who started the service, even when it runs with root's effective
    // id; the socket and the whitelist store are set up for this account.
    const auto user = service::realUser();
    if (!user) {
        logMsg(LOG_ERR, sformat("XPC: failed to find the account of user %d", ::getuid()));
        return 1;
    }
    // A missing bundle leaves the anchor empty too and ends the run below, so bundle can be
    // dereferenced when the listener is made.
    auto anchor = bundle ? bundle->pathForResource("anchor", "pem") : std::nullopt;
    if (!anchor) {
        logMsg(LOG_ERR, "XPC: failed to find the trusted anchor in the service bundle");
        return 1;
    }

    platform::xpc::ListenError error{};
    auto listener =
        platform::xpc::Listener::create({config.socketRoot(*bundle), user->uid, user->gid}, error);
    if (!listener) {
        // Another instance already serves this user.
        if (error == platform::xpc::ListenError::AlreadyRunning) return 0;
        logMsg(LOG_ERR, sformat("XPC: failed to listen for clients (%@)",
                                error == platform::xpc::ListenError::UnsafeFolder
                                    ? "the socket folder is not root's alone"
                                    : "the socket cannot be made"));
        return 1;
    }

    const std::filesystem::path home = user->home;
    // The factory holds its own copies of the home folder and the enumerator function. Each call
    // makes a new whitelist store over the same home folder and passes on the vetted peer.
    auto delegate = std::make_shared<ServiceDelegate>(
        settings::kSignerName, *anchor,
        helperProgramPath(platform::security::kSignatureCheckerName),
        [home, enumerator = config.enumerator](const platform::AuditToken& peer) {
            return std::make_shared<SentrelXPC>(enumerator(), WhitelistStore(home), peer);
        });
    // The delegate is set before the listener resumes, so it is in place when the first connection
    // arrives.
    listener->setDelegate(delegate);
    listener->resume();

    platform::dispatch::markMainThread();
    platform::dispatch::runMainLoop();
    return 0;
}

}  // namespace sentrel
