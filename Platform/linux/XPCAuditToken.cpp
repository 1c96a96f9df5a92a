// Peer credentials of a Unix socket, pinned with a pidfd.

#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/AuditToken.h"
#include "Platform/Processes.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace platform {

SharedFd::SharedFd(int fd) {
    if (fd >= 0) {
        fd_ = std::shared_ptr<int>(new int(fd), [](int* p) {
            ::close(*p);
            delete p;
        });
    }
}

namespace {

int pidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool pidfdAlive(int pidfd) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

}  // namespace

bool AuditToken::isAlive() const {
    if (!pidfd || !pidfdAlive(pidfd.get())) return false;
    // The pidfd keeps naming the peer; the start time shows the id still belongs to it.
    if (startTime && proc::startTime(pid) != startTime) return false;
    return true;
}

std::optional<AuditToken> auditTokenForSocket(int socketFd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) {
        return std::nullopt;
    }
    AuditToken token;
    token.pid = cred.pid;
    token.uid = cred.uid;
    token.gid = cred.gid;

    int pidfd = -1;
    len = sizeof pidfd;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && pidfd >= 0) {
        token.pidfd = SharedFd(pidfd);
        token.startTime = proc::startTime(cred.pid);
    } else {
        // Older kernels: open a pidfd ourselves and make sure the id did not change hands
        // while we did.
        auto before = proc::startTime(cred.pid);
        pidfd = pidfdOpen(cred.pid);
        if (pidfd < 0) return std::nullopt;
        token.pidfd = SharedFd(pidfd);
        auto after = proc::startTime(cred.pid);
        if (!before || before != after) return std::nullopt;
        token.startTime = after;
    }
    if (!token.isAlive()) return std::nullopt;
    return token;
}

}  // namespace platform
