#pragma once
// The agent's short-lived requests to the privileged service.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "Platform/XPC.h"

namespace sentrel {

// A connection to the installed service (socket folder and service name are build settings).
// With launchOnDemand false, nothing is started when the service is not running.
std::shared_ptr<platform::xpc::Connection> openServiceConnection(bool launchOnDemand = true);

// Asks the service to take the process off the allow-list for the device. Returns at once;
// the answer is handled on the connection's queue, which then lets the connection go.
void unWhiteList(const std::string& processPath, std::int64_t device);
void unWhiteList(const std::shared_ptr<platform::xpc::Connection>& connection,
                 const std::string& processPath, std::int64_t device);

// The same, waiting for the answer at most `timeout`: for a command-line run that ends when
// it has its answer (another agent already runs for the user).
enum class RemovalOutcome { Removed, Refused, NoAnswer };
RemovalOutcome unWhiteListAndWait(const std::shared_ptr<platform::xpc::Connection>& connection,
                                  const std::string& processPath, std::int64_t device,
                                  std::chrono::milliseconds timeout);

// Tells a running service to end; starts none just to stop it.
void sendExitToService();
void sendExitToService(const std::shared_ptr<platform::xpc::Connection>& connection);

}  // namespace sentrel
