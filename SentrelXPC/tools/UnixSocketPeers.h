#pragma once
// The kernel's table of connected Unix sockets: for each socket inode, the inode of its peer.

#include <cstdint>
#include <optional>
#include <unordered_map>

namespace sentrel::signals {

using SocketPeers = std::unordered_map<std::uint64_t, std::uint64_t>;

// One NETLINK_SOCK_DIAG dump of every Unix socket in the caller's network namespace, with
// UNIX_DIAG_PEER. nullopt when the kernel refuses the query.
std::optional<SocketPeers> unixSocketPeers();

}  // namespace sentrel::signals
