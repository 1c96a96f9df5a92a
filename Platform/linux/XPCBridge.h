#pragma once
// Between the transport and the service interface: the client's proxy that turns calls into
// requests, and the service side that turns requests into calls on the exported object.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/XPC.h"

namespace platform::xpc::detail {

std::shared_ptr<sentrel::XPCProtocol> makeRemoteProxy(
    std::shared_ptr<Connection> connection, std::function<void(ConnectionError)> errorHandler);

using ReplySender = std::function<void(std::vector<std::optional<plist::Value>>)>;

// Calls the request's method on the object; `reply` is called at most once with the reply
// values (never for a request without a reply).
void deliverRequest(sentrel::XPCProtocol& object, const Request& request, ReplySender reply);

}  // namespace platform::xpc::detail
