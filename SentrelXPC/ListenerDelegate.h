#pragma once
// Vets every connecting process before anything it sends is read: only the product's own
// signed, unmodified, untraced agent is served, and its tracer and mapping checks are repeated
// before each request (RequestGate). A refused connection is closed without a word.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Platform/AuditToken.h"
#include "Platform/Security.h"
#include "Platform/XPC.h"
#include "SentrelXPC/XPCProtocol.h"

namespace sentrel {

class ServiceDelegate final : public platform::xpc::ListenerDelegate {
  public:
    // A new service object for a connection, given the process it was vetted for.
    using ObjectFactory =
        std::function<std::shared_ptr<XPCProtocol>(const platform::AuditToken& peer)>;

    // signerName: the common name the clients' signing certificate must carry; anchorFile:
    // the certificate their chain must end at; signatureChecker: the helper program that checks
    // their signatures (empty: none can be checked, every client is refused); makeObject: a new
    // service object per connection.
    ServiceDelegate(std::string signerName, std::filesystem::path anchorFile,
                    std::filesystem::path signatureChecker, ObjectFactory makeObject);

    // Runs on the listener's vetting threads, several at once.
    bool shouldAcceptNewConnection(
        platform::xpc::Listener& listener,
        const std::shared_ptr<platform::xpc::Connection>& connection) override;

  private:
    const std::string requirement_;
    const std::filesystem::path anchorFile_;
    const std::filesystem::path signatureChecker_;
    const ObjectFactory makeObject_;
    platform::security::SignatureCache signatures_;
    platform::security::MappedFileCache mappedFiles_;  // holds up to its capacity of descriptors
};

}  // namespace sentrel
