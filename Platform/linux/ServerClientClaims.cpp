#include "Platform/linux/ServerClientClaims.h"

#include <algorithm>

namespace platform::media {

std::vector<pid_t> daemonsWithTrueClaims(const GraphReport& graph, const DaemonPeers& peers) {
    auto isDaemon = [&](pid_t pid) { return peers.count(pid) != 0; };
    std::vector<pid_t> confirmed;
    for (const auto& [daemon, kernel] : peers) {
        std::map<pid_t, std::uint32_t> claims;
        bool any = false;
        for (const GraphClient& client : graph.clients) {
            if (client.pid != daemon) continue;
            any = true;
            // The daemon's own connections; one of its clients claiming a daemon's id leaves
            // a connection unclaimed below.
            if (isDaemon(client.claimedPid)) continue;
            ++claims[client.claimedPid];
        }
        if (!any) continue;
        // An id claimed that is no process (0) never matches the kernel's table.
        std::map<pid_t, std::uint32_t> shared;
        for (const auto& [pid, count] : kernel)
            if (!isDaemon(pid) && count > 0) shared[pid] = count;
        if (claims == shared) confirmed.push_back(daemon);
    }
    return confirmed;
}

std::vector<CaptureStream> streamsOfClaimedClients(const GraphReport& graph,
                                                   const DaemonPeers& peers) {
    const std::vector<pid_t> confirmed = daemonsWithTrueClaims(graph, peers);
    std::vector<CaptureStream> streams = graph.streams;
    for (CaptureStream& stream : streams)
        if (stream.claimedPid > 0 && peers.count(stream.claimedPid) == 0 &&
            std::find(confirmed.begin(), confirmed.end(), stream.pid) != confirmed.end())
            stream.pid = stream.claimedPid;
    return streams;
}

}  // namespace platform::media
