#pragma once
// The agent's seam to the privileged service: one short-lived connection per use.

#include <functional>
#include <memory>

#include "SentrelXPC/XPCProtocol.h"

namespace sentrel {

class ServiceConnection {
  public:
    virtual ~ServiceConnection() = default;
    // Requests go through the proxy; their replies run on the connection's own queue.
    virtual XPCProtocol& proxy() = 0;
    // Closes the connection; replies still outstanding never run. Safe to repeat.
    virtual void invalidate() = 0;
    // Runs once, on any thread, when the connection breaks or could not be made; no
    // outstanding reply runs after it. Set before the first request; set after a failure,
    // it runs at once.
    virtual void setFailureHandler(std::function<void()> handler) = 0;
};

// Opens a new connection to the service; nullptr when none can be made.
using ServiceConnectionFactory = std::function<std::shared_ptr<ServiceConnection>()>;

}  // namespace sentrel
