// The service's listening socket: a folder only we can write, a per-user lock so a second
// instance steps aside, one connection object per accepted peer, vetted off the accepting
// thread, and the caps on connections and buffered bytes.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Platform/UniqueFd.h"
#include "Platform/XPC.h"
#include "Platform/linux/XPCBridge.h"

#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif

namespace platform::xpc {

namespace {

using Fd = platform::UniqueFd;

// Asks the kernel for the writer's credentials, and where it can a pidfd, with every read.
// False when it gives no pidfd (kernels before 6.5).
bool passCredentials(int fd) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    return ::setsockopt(fd, SOL_SOCKET, SO_PASSPIDFD, &on, sizeof on) == 0;
}

}  // namespace

namespace detail {

bool ConnectionBudget::admit(const Peer& peer) {
    std::lock_guard lock(mutex_);
    std::size_t& held = perPeer_[peer];
    if (held >= kMaxConnectionsPerPeer || connections_ >= kMaxConnections) {
        if (held == 0) perPeer_.erase(peer);
        return false;
    }
    ++held;
    ++connections_;
    return true;
}

void ConnectionBudget::release(const Peer& peer) {
    std::lock_guard lock(mutex_);
    auto it = perPeer_.find(peer);
    if (it == perPeer_.end()) return;
    if (--it->second == 0) perPeer_.erase(it);
    --connections_;
}

bool ConnectionBudget::charge(std::size_t before, std::size_t after) {
    std::lock_guard lock(mutex_);
    const std::size_t others = bufferedBytes_ - std::min(before, bufferedBytes_);
    if (after > before && others + after > kMaxBufferedBytes) return false;
    bufferedBytes_ = others + after;
    return true;
}

}  // namespace detail

Listener::Listener() : budget_(std::make_shared<detail::ConnectionBudget>()) {}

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
    // Set before anyone can connect, so every byte written to an accepted socket carries its
    // writer's credentials.
    if (sock) passCredentials(sock.get());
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
    listener->listenFd_ = std::move(sock);
    listener->lockFd_ = std::move(lock);
    listener->wakeFd_ = std::move(wake);
    return listener;
}

Listener::~Listener() {
    invalidate();
    ::unlink(socketPath_.c_str());
    // The members close the descriptors, the lock last, after the socket is gone.
}

void Listener::setDelegate(std::shared_ptr<ListenerDelegate> delegate) {
    delegate_ = std::move(delegate);
}

void Listener::resume() {
    if (thread_.joinable() || stopping_) return;
    for (std::size_t i = 0; i < kVettingThreads; ++i) vetters_.emplace_back([this] { vetLoop(); });
    thread_ = std::thread([this] { acceptLoop(); });
}

void Listener::invalidate() {
    stopping_ = true;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_.get(), &one, sizeof one);
    {
        std::lock_guard lock(vetMutex_);
        vetReady_.notify_all();
    }
    const auto self = std::this_thread::get_id();
    if (thread_.joinable() && thread_.get_id() != self) thread_.join();
    for (auto& vetter : vetters_) {
        if (vetter.joinable() && vetter.get_id() != self) vetter.join();
    }
    std::deque<std::shared_ptr<Connection>> unvetted;
    {
        std::lock_guard lock(vetMutex_);
        unvetted.swap(waiting_);
    }
    for (auto& connection : unvetted) connection->invalidate();
}

void Listener::vetLoop() {
    for (;;) {
        std::shared_ptr<Connection> connection;
        detail::ConnectionBudget::Peer peer;
        {
            std::unique_lock lock(vetMutex_);
            // The oldest connection of a peer not being vetted already: one peer's connections
            // are vetted one at a time, so it never holds more than one vetting thread.
            auto next = waiting_.end();
            vetReady_.wait(lock, [&] {
                if (stopping_) return true;
                next = std::find_if(waiting_.begin(), waiting_.end(), [this](const auto& c) {
                    return !beingVetted_.contains({c->token_.pid, c->token_.startTime.value_or(0)});
                });
                return next != waiting_.end();
            });
            if (stopping_) return;
            connection = std::move(*next);
            waiting_.erase(next);
            peer = {connection->token_.pid, connection->token_.startTime.value_or(0)};
            beingVetted_.insert(peer);
        }
        if (!delegate_->shouldAcceptNewConnection(*this, connection)) connection->invalidate();
        std::lock_guard lock(vetMutex_);
        beingVetted_.erase(peer);
        // A connection of this peer may now be vetted.
        vetReady_.notify_all();
    }
}

void Listener::acceptLoop() {
    while (!stopping_) {
        pollfd fds[2] = {{listenFd_.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (stopping_ || (fds[1].revents & POLLIN)) return;
        if (!(fds[0].revents & POLLIN)) continue;
        Fd fd{::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC)};
        if (!fd) {
            // Out of descriptors: back off instead of spinning on the pending connection.
            if (errno == EMFILE || errno == ENFILE)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        const bool framePidfds = passCredentials(fd.get());
        auto token = auditTokenForSocket(fd.get());
        if (!token || !delegate_) continue;
        // Past a cap the connection closes before it costs any vetting.
        if (!budget_->admit({token->pid, token->startTime.value_or(0)})) continue;
        std::shared_ptr<Connection> connection(
            new Connection(Connection::Side::Service, "connection." + std::to_string(token->pid)));
        connection->fd_ = std::move(fd);
        connection->token_ = std::move(*token);
        connection->budget_ = budget_;
        connection->framePidfds_ = framePidfds;
        std::lock_guard lock(vetMutex_);
        waiting_.push_back(std::move(connection));
        vetReady_.notify_one();
    }
}

}  // namespace platform::xpc
