/*
 * Decides whether a peer may connect to the service. The peer's process is validated against a
 * signing requirement built once from the signer's name; what the validation recorded about the
 * executable and its mappings then feeds the gate that admits requests. A refused peer gets
 * neither gate nor object.
 */
#include "SentrelXPC/ListenerDelegate.h"

#include "SentrelXPC/RequestGate.h"
#include "Shared/Format.h"

namespace sentrel {

namespace security = platform::security;

ServiceDelegate::ServiceDelegate(std::string signerName, std::filesystem::path anchorFile,
                                 std::filesystem::path signatureChecker, ObjectFactory makeObject)
    : requirement_(
          sformat("anchor trusted and certificate leaf [subject.CN] = \"%@\"", signerName)),
      anchorFile_(std::move(anchorFile)),
      signatureChecker_(std::move(signatureChecker)),
      makeObject_(std::move(makeObject)) {}

bool ServiceDelegate::shouldAcceptNewConnection(
    platform::xpc::Listener&, const std::shared_ptr<platform::xpc::Connection>& connection) {
    const platform::AuditToken& token = connection->auditToken();
    if (token.pid <= 0) return false;
    security::FileIdentity executable;
    security::KnownMappings mappings;
    // signatures_ and mappedFiles_ belong to the delegate and are passed to every validation,
    // while executable and mappings are fresh for each connection.
    if (security::validateProcess(token, requirement_, anchorFile_, signatureChecker_,
                                  security::kSignatureCheckLimit, &signatures_, &executable,
                                  &mappings, &mappedFiles_) != security::Status::Valid) {
        return false;
    }
    // What vetting found must still hold when each request runs: a tracer attached or code
    // loaded or changed since is caught before anything is served.
    auto gate = std::make_shared<RequestGate>(
        std::make_shared<security::RunningPeerChecks>(token, executable, std::move(mappings)));
    connection->setRequestGate([gate](std::string_view selector) { return gate->admit(selector); });
    connection->setExportedObject(makeObject_(token));
    // Resumed only once the gate and the exported object are in place, so that requests meet both
    // from the start.
    connection->resume();
    return true;
}

}  // namespace sentrel
