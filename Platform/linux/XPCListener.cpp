// The service's listening socket: a folder only we can write, a per-user lock so a second
// instance steps aside, and one connection object per accepted peer.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/UniqueFd.h"
#include "Platform/XPC.h"

namespace platform::xpc {

namespace {

using Fd = platform::UniqueFd;

}  // namespace

std::unique_ptr<Listener> Listener::create(const ListenerOptions& options, ListenError& error) {
    const std::string root = options.socketRoot.string();
    const std::string name = std::to_string(options.uid);
    error = ListenError::UnsafeFolder;
    if (::mkdir(root.c_str(), 0755) == 0) {
        ::chmod(root.c_str(), 0755);  // whatever the umask
    } else if (errno != EEXIST) {
        return nullptr;
    }
    Fd dir{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    struct stat st {};
    if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH))) {
        return nullptr;
    }

    error = ListenError::AlreadyRunning;
    Fd lock{::openat(dir.get(), (name + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                     0600)};
    if (lock.get() < 0) {
        error = ListenError::UnsafeFolder;
        return nullptr;
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return nullptr;

    error = ListenError::SocketFailed;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (options.socketRoot / name).string();
    if (path.size() >= sizeof addr.sun_path) return nullptr;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Whoever held the lock before us is gone; its socket is stale.
    ::unlinkat(dir.get(), name.c_str(), 0);
    Fd sock{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (sock.get() < 0 ||
        ::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return nullptr;
    }
    // Nobody can connect before listen(), so the mode and owner are right before anyone can.
    if (::fchmodat(dir.get(), name.c_str(), 0600, 0) != 0 ||
        ::fchownat(dir.get(), name.c_str(), options.uid, options.gid, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::listen(sock.get(), 64) != 0) {
        ::unlinkat(dir.get(), name.c_str(), 0);
        return nullptr;
    }
    Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    if (wake.get() < 0) return nullptr;

    std::unique_ptr<Listener> listener(new Listener());
    listener->socketPath_ = path;
    listener->listenFd_ = sock.release();
    listener->lockFd_ = lock.release();
    listener->wakeFd_ = wake.release();
    return listener;
}

Listener::~Listener() {
    invalidate();
    ::unlink(socketPath_.c_str());
    ::close(listenFd_);
    ::close(wakeFd_);
    ::close(lockFd_);  // releases the lock last, after the socket is gone
}

void Listener::setDelegate(std::shared_ptr<ListenerDelegate> delegate) {
    delegate_ = std::move(delegate);
}

void Listener::resume() {
    if (thread_.joinable() || stopping_) return;
    thread_ = std::thread([this] { acceptLoop(); });
}

void Listener::invalidate() {
    stopping_ = true;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Listener::acceptLoop() {
    while (!stopping_) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (stopping_ || (fds[1].revents & POLLIN)) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors: back off instead of spinning on the pending connection.
            if (errno == EMFILE || errno == ENFILE)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        auto token = auditTokenForSocket(fd);
        if (!token || !delegate_) {
            ::close(fd);
            continue;
        }
        std::shared_ptr<Connection> connection(
            new Connection(Connection::Side::Service, "connection." + std::to_string(token->pid)));
        connection->fd_ = fd;
        connection->token_ = std::move(*token);
        if (!delegate_->shouldAcceptNewConnection(*this, connection)) connection->invalidate();
    }
}

}  // namespace platform::xpc
