/*
 * Asks the kernel over a netlink socket for one dump of Unix sockets and turns the replies into a
 * map from socket inode to peer inode. unixSocketPeers sends the request and loops over the
 * datagrams, handing each socket's message to readPeer, which adds to the map. The map is returned
 * only once the dump's end marker arrives; a failure before that discards what was gathered.
 */
#include "SentrelXPC/tools/UnixSocketPeers.h"
#include "Platform/UniqueFd.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace sentrel::signals {

namespace {

using Fd = platform::UniqueFd;

// Reads the attributes of one reply message; returns false on a malformed message.
bool readPeer(const nlmsghdr* header, SocketPeers& peers) {
    // Keeps the subtraction below from going negative. A 40-byte message less 32 for both headers
    // leaves 8: one attribute with a 4-byte peer inode.
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) return false;
    const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
    int length = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(*message)));
    const auto* attribute = reinterpret_cast<const rtattr*>(message + 1);
    for (; RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == UNIX_DIAG_PEER &&
            RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t)) {
            std::uint32_t peer = 0;
            std::memcpy(&peer, RTA_DATA(attribute), sizeof peer);
            // A socket without a peer gets no entry, so look it up with find, not operator[].
            if (peer != 0) peers[message->udiag_ino] = peer;
        }
    }
    return true;
}

}  // namespace

std::optional<SocketPeers> unixSocketPeers() {
    Fd sock{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (sock.get() < 0) return std::nullopt;

    struct {
        nlmsghdr header;
        unix_diag_req request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    query.header.nlmsg_seq = 1;
    query.request.sdiag_family = AF_UNIX;
    // All bits set, so no socket is filtered out by its state.
    query.request.udiag_states = ~0u;
    query.request.udiag_show = UDIAG_SHOW_PEER;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock.get(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0)
        return std::nullopt;

    SocketPeers peers;
    std::vector<char> buffer(64 * 1024);
    // One datagram can hold several messages and the dump can span several datagrams, so running
    // out of messages means receive again, not finished.
    for (;;) {
        ssize_t received = ::recv(sock.get(), buffer.data(), buffer.size(), 0);
        if (received < 0 && errno == EINTR) continue;
        if (received <= 0) return std::nullopt;
        int length = static_cast<int>(received);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_type == NLMSG_DONE) return peers;
            if (header->nlmsg_type == NLMSG_ERROR) return std::nullopt;
            if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY && !readPeer(header, peers))
                return std::nullopt;
        }
    }
}

}  // namespace sentrel::signals
