#pragma once
// The agent's connection seam on the real transport.

#include "LoginItem/ServiceConnection.h"
#include "Platform/XPC.h"

namespace sentrel {

// Options for the installed service: its socket folder and a root peer.
platform::xpc::ClientOptions installedServiceOptions();

// Opens, resumes and wraps a connection to the service named by the build settings. The
// connection is never nullptr: one that could not be made reports its failure at once.
std::shared_ptr<ServiceConnection> openXPCServiceConnection(platform::xpc::ClientOptions options);

// A factory of such connections, for the monitor.
ServiceConnectionFactory xpcServiceConnectionFactory(
    platform::xpc::ClientOptions options = installedServiceOptions());

}  // namespace sentrel
