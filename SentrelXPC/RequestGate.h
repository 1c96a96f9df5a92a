#pragma once
// What a vetted connection's peer must still be before each of its requests runs.
//
// Every request is held to the full checks (tracer, executable, every code mapping and its
// pages), except the heartbeat: it acts on nothing and tells nothing but that the service
// runs, and the agent sends one every 6 seconds for as long as it lives, so looking at all its
// code each time was most of what an idle service did. A heartbeat gets the tracer and
// executable checks every time and the full checks once a minute; any other request on the
// same connection gets the full checks as before.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "Platform/Security.h"
#include "Shared/ThreadAnnotations.h"

namespace sentrel {

class RequestGate {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds kHeartbeatFullCheckEvery{60};

    explicit RequestGate(std::shared_ptr<platform::security::RunningPeerChecks> checks,
                         Clock now = std::chrono::steady_clock::now);

    // True when the request may run; a false answer closes the connection.
    bool admit(std::string_view selector);

  private:
    const std::shared_ptr<platform::security::RunningPeerChecks> checks_;
    const Clock now_;
    Mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> lastFullCheck_ GUARDED_BY(mutex_);
};

}  // namespace sentrel
