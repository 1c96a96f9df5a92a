// The privileged service: vets each client and answers its requests as root, for the user
// who started it.

#include <syslog.h>
#include <unistd.h>

#include <memory>

#include "Platform/Bundle.h"
#include "Platform/Dispatch.h"
#include "Platform/Security.h"
#include "Platform/XPC.h"
#include "SentrelXPC/EnumeratorInterface.h"
#include "SentrelXPC/HelperPrograms.h"
#include "SentrelXPC/ListenerDelegate.h"
#include "SentrelXPC/SentrelXPC.h"
#include "SentrelXPC/ServiceEnvironment.h"
#include "Shared/BuildSettings.h"
#include "Shared/Exception.h"
#include "Shared/Format.h"
#include "Shared/Logging.h"

#ifdef SENTREL_XPC_TEST_BUILD
// The tests' build swaps in an enumerator double, a socket folder inside its own bundle and a
// log file there in place of the system log.
#include <fcntl.h>

#include <fstream>

namespace sentrel::test {
EnumeratorInterface& serviceEnumerator();
}
#endif

namespace {

sentrel::EnumeratorInterface& enumerator() {
#ifdef SENTREL_XPC_TEST_BUILD
    return sentrel::test::serviceEnumerator();
#else
    return sentrel::sharedManager();
#endif
}

std::filesystem::path socketRoot(const platform::Bundle& bundle) {
#ifdef SENTREL_XPC_TEST_BUILD
    // Socket paths are short (108 bytes), so the tests name a folder of their own.
    std::ifstream in(bundle.resourcePath() / "socket-root");
    std::string root;
    std::getline(in, root);
    return root;
#else
    (void)bundle;
    return sentrel::settings::kSocketRoot;
#endif
}

}  // namespace

int main() {
    using namespace sentrel;
    installExceptionHandlers();
    service::clearEnvironment();
    service::detachInheritedFiles();
#ifdef SENTREL_XPC_TEST_BUILD
    if (const auto& b = platform::Bundle::main()) {
        const auto logPath = b->resourcePath() / "service.log";
        int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        setSyslogSink([logFd](int, const std::string& prefix, const std::string& message) {
            const std::string line = prefix + ": " + message + "\n";
            [[maybe_unused]] auto n = ::write(logFd, line.data(), line.size());
        });
    }
#endif

    const auto user = service::realUser();
    if (!user) {
        logMsg(LOG_ERR, sformat("XPC: failed to find the account of user %d", ::getuid()));
        return 1;
    }
    const auto& bundle = platform::Bundle::main();
    auto anchor = bundle ? bundle->pathForResource("anchor", "pem") : std::nullopt;
    if (!anchor) {
        logMsg(LOG_ERR, "XPC: failed to find the trusted anchor in the service bundle");
        return 1;
    }

    platform::xpc::ListenError error{};
    auto listener =
        platform::xpc::Listener::create({socketRoot(*bundle), user->uid, user->gid}, error);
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
    auto delegate = std::make_shared<ServiceDelegate>(
        settings::kSignerName, *anchor,
        helperProgramPath(platform::security::kSignatureCheckerName),
        [home](const platform::AuditToken& peer) {
            return std::make_shared<SentrelXPC>(enumerator(), WhitelistStore(home), peer);
        });
    listener->setDelegate(delegate);
    listener->resume();

    platform::dispatch::markMainThread();
    platform::dispatch::runMainLoop();
    return 0;
}
