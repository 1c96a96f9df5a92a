#pragma once
// Vets every connecting process before anything it sends is read: only the product's own
// signed, unmodified agent is served. A refused connection is closed without a word.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Platform/XPC.h"
#include "SentrelXPC/XPCProtocol.h"

namespace sentrel {

class ServiceDelegate final : public platform::xpc::ListenerDelegate {
  public:
    using ObjectFactory = std::function<std::shared_ptr<XPCProtocol>()>;

    // signerName: the common name the clients' signing certificate must carry; anchorFile:
    // the certificate their chain must end at; signatureChecker: the helper program that checks
    // their signatures (empty: none can be checked, every client is refused); makeObject: a new
    // service object per connection.
    ServiceDelegate(std::string signerName, std::filesystem::path anchorFile,
                    std::filesystem::path signatureChecker, ObjectFactory makeObject);

    bool shouldAcceptNewConnection(
        platform::xpc::Listener& listener,
        const std::shared_ptr<platform::xpc::Connection>& connection) override;

  private:
    std::string signerName_;
    std::filesystem::path anchorFile_;
    std::filesystem::path signatureChecker_;
    ObjectFactory makeObject_;
};

}  // namespace sentrel
