#pragma once
// Who is at the other end of a local socket: the kernel's SO_PEERCRED record plus a pidfd
// that pins the peer process, so a recycled process id is never taken for the peer.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "Platform/UniqueFd.h"

namespace platform {

// Owns a file descriptor; closes it when the last copy goes.
class SharedFd {
  public:
    SharedFd() = default;
    explicit SharedFd(int fd);
    int get() const { return fd_ ? fd_->get() : -1; }
    explicit operator bool() const { return get() >= 0; }

  private:
    std::shared_ptr<const UniqueFd> fd_;
};

struct AuditToken {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    SharedFd pidfd;                          // the peer process; empty when none could be had
    std::optional<std::uint64_t> startTime;  // the peer's start time when the token was made

    // True while the process the token names is still running (not merely some process
    // with that id).
    bool isAlive() const;
    // True when bytes the kernel reports as written by process `senderPid`, with the pidfd
    // `senderPidfd` when it gives one (-1 otherwise), came from the token's own process.
    bool wrote(pid_t senderPid, int senderPidfd) const;
};

// The id, in this process's view, of the process a pidfd names; nullopt once it has ended.
std::optional<pid_t> pidOfPidfd(int pidfd);

// The token of a connected Unix socket's peer. nullopt when the kernel gives no credentials
// or the peer is already gone.
std::optional<AuditToken> auditTokenForSocket(int socketFd);

}  // namespace platform
