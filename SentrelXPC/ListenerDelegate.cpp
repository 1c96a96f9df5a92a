#include "SentrelXPC/ListenerDelegate.h"

#include "Platform/Security.h"
#include "SentrelXPC/EnumeratorInterface.h"
#include "Shared/Format.h"

namespace sentrel {

ServiceDelegate::ServiceDelegate(std::string signerName, std::filesystem::path anchorFile,
                                 std::filesystem::path signatureChecker, ObjectFactory makeObject)
    : signerName_(std::move(signerName)),
      anchorFile_(std::move(anchorFile)),
      signatureChecker_(std::move(signatureChecker)),
      makeObject_(std::move(makeObject)) {}

bool ServiceDelegate::shouldAcceptNewConnection(
    platform::xpc::Listener&, const std::shared_ptr<platform::xpc::Connection>& connection) {
    const std::string requirement =
        sformat("anchor trusted and certificate leaf [subject.CN] = \"%@\"", signerName_);
    const platform::AuditToken& token = connection->auditToken();
    if (token.pid <= 0) return false;
    if (platform::security::validateProcess(token, requirement, anchorFile_, signatureChecker_) !=
        platform::security::Status::Valid) {
        return false;
    }
    connection->setExportedObject(makeObject_());
    connection->resume();
    clientPID = connection->auditToken().pid;
    return true;
}

}  // namespace sentrel
