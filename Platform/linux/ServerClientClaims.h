#pragma once
// The pulse server holds every pulse client's streams under its own socket identity, so the
// media server knows them only as the pulse server's. Each of its clients also says which
// process it is; that word alone is worth nothing, but the kernel knows who holds a
// connection to the pulse server. When the claims of a daemon's clients are, id for id and
// connection for connection, exactly the processes that the kernel says share objects with
// that daemon, each claim is some connected process's own (a client that claimed another's
// id would leave its own connection unclaimed), and the daemon's streams are their clients'.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <vector>

#include "Platform/linux/MediaGraphReport.h"

namespace platform::media {

// Per daemon: how many objects each other process shares with it, as the kernel tells it.
using DaemonPeers = std::map<pid_t, std::map<pid_t, std::uint32_t>>;

// The daemons whose clients' claims match the kernel's table for them. The daemons' own
// connections (claims of a daemon's id) are left out; a daemon whose table has any process
// that claims no connection, or whose claims name any process more often than it shares
// objects with the daemon, is not in the answer.
std::vector<pid_t> daemonsWithTrueClaims(const GraphReport& graph, const DaemonPeers& peers);

// The graph's streams with each stream of a daemon in that list given to its client's claimed
// process; other streams as they were.
std::vector<CaptureStream> streamsOfClaimedClients(const GraphReport& graph,
                                                   const DaemonPeers& peers);

}  // namespace platform::media
