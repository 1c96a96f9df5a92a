#pragma once
// Between the transport and the service interface: the client's proxy that turns calls into
// requests, and the service side that turns requests into calls on the exported object.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/XPC.h"

namespace platform::xpc::detail {

std::shared_ptr<sentrel::XPCProtocol> makeRemoteProxy(
    std::shared_ptr<Connection> connection, std::function<void(ConnectionError)> errorHandler);

using ReplySender = std::function<void(std::vector<std::optional<plist::Value>>)>;

// Calls the request's method on the object; `reply` is called at most once with the reply
// values (never for a request without a reply).
void deliverRequest(sentrel::XPCProtocol& object, const Request& request, ReplySender reply);

// The service side's caps: connections per peer process and in all (waiting for vetting
// included), and the bytes held for incomplete frames. Shared by a listener and the
// connections it made, which may outlive it.
class ConnectionBudget {
  public:
    using Peer = std::pair<pid_t, std::uint64_t>;  // pid and start time

    // False when the peer, or the service, holds as many connections as it may.
    bool admit(const Peer& peer);
    void release(const Peer& peer);
    // A connection's held bytes go from `before` to `after`; false when that passes a cap (the
    // charge is then not made).
    bool charge(std::size_t before, std::size_t after);

  private:
    std::mutex mutex_;
    std::map<Peer, std::size_t> perPeer_;
    std::size_t connections_ = 0;
    std::size_t bufferedBytes_ = 0;
};

}  // namespace platform::xpc::detail
