// Peer credentials of a Unix socket, pinned with a pidfd.

#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "Platform/FileIO.h"
#include "Platform/UniqueFd.h"

#include "Platform/AuditToken.h"
#include "Platform/Processes.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace platform {

SharedFd::SharedFd(int fd) {
    if (fd >= 0) fd_ = std::make_shared<const UniqueFd>(fd);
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

std::optional<pid_t> pidOfPidfd(int pidfd) {
    const std::string path = "/proc/self/fdinfo/" + std::to_string(pidfd);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    auto text = readWhole(fd.get(), 4096);
    if (!text) return std::nullopt;
    const std::string key = "\nPid:";
    const std::size_t at = text->find(key);
    if (at == std::string::npos) return std::nullopt;
    std::size_t i = at + key.size();
    while (i < text->size() && ((*text)[i] == '\t' || (*text)[i] == ' ')) ++i;
    // -1 when the process has ended.
    long pid = 0;
    for (; i < text->size() && (*text)[i] >= '0' && (*text)[i] <= '9'; ++i) {
        pid = pid * 10 + ((*text)[i] - '0');
        if (pid > (1L << 30)) return std::nullopt;
    }
    if (pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
}

bool AuditToken::wrote(pid_t senderPid, int senderPidfd) const {
    if (pid <= 0 || senderPid != pid) return false;
    // Both pidfds naming live processes with one id: one process, as ids are not shared.
    if (senderPidfd >= 0 && pidOfPidfd(senderPidfd) != pid) return false;
    return isAlive();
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
