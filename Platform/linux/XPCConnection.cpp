// Connections over Unix stream sockets: launch on demand, the nonce handshake, framing, the
// service side's check of every read's writer, replies on the connection's serial queue, and
// the interruption and invalidation reports.

#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "Platform/Bundle.h"
#include "Platform/Task.h"
#include "Platform/ThreadName.h"
#include "Platform/XPC.h"
#include "Platform/linux/XPCBridge.h"

#ifndef SCM_PIDFD
#define SCM_PIDFD 0x04
#endif

namespace platform::xpc {

namespace {

// A peer that stops reading must not hold a queue thread for ever.
constexpr int kSendTimeoutSeconds = 10;
// Pause between connection attempts while a freshly started service sets up its socket.
constexpr auto kConnectRetry = std::chrono::milliseconds(20);

// Invalid, with errno set, when nobody listens there.
UniqueFd connectTo(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = path.string();
    // The terminating zero has to fit too: with Linux's 108-byte sun_path the longest path is 107
    // bytes. This errno is not one that makes connectClient launch the service.
    if (p.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return UniqueFd();
    }
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
    return fd;
}

// After this long without room in the socket buffer, send fails, and sendAll reports the failure
// like any other.
void setSendTimeout(int fd) {
    timeval tv{kSendTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// 0 seconds: no limit.
void setReceiveTimeout(int fd, std::chrono::seconds limit) {
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Loops because a stream socket may take part of a frame: of 100 bytes, 60 may go first and 40
// next. A failure can leave half a frame on the wire, after which the stream has no usable frame
// boundary, so the connection has to be closed.
bool sendAll(int fd, const std::vector<std::uint8_t>& frame) {
    std::size_t done = 0;
    while (done < frame.size()) {
        // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE, which ends
        // the process by default.
        ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// An end of stream before size bytes is a failure, and so is a receive timeout set on the socket.
bool receiveExactly(int fd, std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::recv(fd, data + done, size - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The service's first frame, read exactly, so nothing after it is taken from the stream.
std::optional<Nonce> receiveHello(int fd) {
    constexpr std::size_t kMaxHelloBytes = 256;
    std::uint8_t header[kFrameHeaderBytes];
    if (!receiveExactly(fd, header, sizeof header)) return std::nullopt;
    // The length is big-endian and excludes the header: bytes 0, 0, 1, 0 mean 256, the largest
    // accepted here.
    const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                               (std::size_t{header[2]} << 8) | std::size_t{header[3]};
    // Tested before the resize, so the peer's number cannot cause a large allocation.
    if (length == 0 || length > kMaxHelloBytes) return std::nullopt;
    std::vector<std::uint8_t> frame(header, header + sizeof header);
    frame.resize(sizeof header + length);
    if (!receiveExactly(fd, frame.data() + sizeof header, length)) return std::nullopt;
    FrameReader reader;
    reader.append(frame);
    plist::Value message;
    // The reader was given exactly one whole frame, so needing more is as much an error as an
    // invalid frame.
    if (reader.next(message) != FrameReader::Status::Message) return std::nullopt;
    return decodeHello(message);
}

// getrandom may be interrupted or return fewer bytes than asked, hence the loop. On failure the
// nonce is only partly filled and must not be used; resume closes the connection then.
bool randomNonce(Nonce& nonce) {
    std::size_t done = 0;
    while (done < nonce.size()) {
        ssize_t n = ::getrandom(nonce.data() + done, nonce.size() - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Starts the executable of the service bundle with that identifier, found in the bundle's
// Contents/XPCServices/; its process id, for the caller to reap.
std::optional<pid_t> launchService(const std::string& serviceName,
                                   const std::optional<std::filesystem::path>& at) {
    std::optional<Bundle> bundle = at ? Bundle::open(*at) : Bundle::main();
    if (!bundle) return std::nullopt;
    std::error_code ec;
    const auto services = bundle->path() / "Contents" / "XPCServices";
    // With ec passed, a missing directory gives an end iterator, so the loop is skipped and the
    // result is nullopt.
    for (const auto& entry : std::filesystem::directory_iterator(services, ec)) {
        if (entry.path().extension() != ".xpc") continue;
        auto service = Bundle::open(entry.path());
        if (!service || service->identifier() != serviceName) continue;
        auto executable = service->executablePath();
        if (!executable) return std::nullopt;
        SpawnOptions options;
        options.detach = true;
        // The child is left to the caller because launchFailed needs its exit status, and its
        // process id cannot be reused until it has been waited for.
        options.reap = false;
        options.environment = std::vector<std::string>{};
        auto started = spawnProgram(executable->string(), {}, options);
        if (!started.launched) return std::nullopt;
        return started.pid;
    }
    return std::nullopt;
}

// True once the started service has ended in failure: no socket is coming. An exit of 0 is
// a second instance leaving the socket to the first.
bool launchFailed(pid_t& service) {
    // The caller's id is set to -1 once there is nothing left to wait for, so later calls return
    // at once and connectClient does not hand a reaped id to the background reaper.
    if (service <= 0) return false;
    int status = 0;
    const pid_t ended = ::waitpid(service, &status, WNOHANG);
    if (ended == 0) return false;
    if (ended < 0) {
        // Reaped elsewhere (children ignored): nothing to learn, wait for the socket.
        if (errno != EINTR) service = -1;
        return false;
    }
    service = -1;
    // Death by a signal counts as failure, like a non-zero exit. After an exit of 0 the caller
    // goes on trying to connect until its deadline.
    return !WIFEXITED(status) || WEXITSTATUS(status) != 0;
}

}  // namespace

Connection::Connection(Side side, std::string label)
    : side_(side), queue_(dispatch::makeSerialQueue(std::move(label))) {}

Connection::~Connection() {
    // There is no thread to end when resume was not called or failed before startReader.
    if (!reader_.joinable()) return;
    // On the reader itself this is its last act: nothing of the connection is touched after.
    if (reader_.get_id() == std::this_thread::get_id())
        reader_.detach();
    else
        reader_.join();
}

// Only records the settings; the socket is opened in resume. The object must be owned by a
// shared_ptr, since the reader and the proxies call shared_from_this.
std::shared_ptr<Connection> Connection::connectToService(const std::string& serviceName,
                                                         ClientOptions options) {
    std::shared_ptr<Connection> c(new Connection(Side::Client, serviceName));
    c->serviceName_ = serviceName;
    c->options_ = std::move(options);
    return c;
}

// Ignored after closing, here and in the next three setters: close has already taken the handlers,
// so a later one would not run and would only keep its captures alive.
void Connection::setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    if (!closed_) invalidationHandler_ = std::move(handler);
}

void Connection::setInterruptionHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    if (!closed_) interruptionHandler_ = std::move(handler);
}

void Connection::setExportedObject(std::shared_ptr<sentrel::XPCProtocol> object) {
    std::lock_guard lock(mutex_);
    if (!closed_) exported_ = std::move(object);
}

void Connection::setRequestGate(std::function<bool(std::string_view)> gate) {
    std::lock_guard lock(mutex_);
    if (!closed_) requestGate_ = std::move(gate);
}

bool Connection::isValid() const {
    std::lock_guard lock(mutex_);
    return !closed_;
}

// Works once per connection, as resumed_ is not cleared. The flag is set before the slow part, so
// a second caller returns at once. For a client, connecting, launching and the handshake all block
// the calling thread.
void Connection::resume() {
    {
        std::lock_guard lock(mutex_);
        if (resumed_ || closed_) return;
        resumed_ = true;
    }
    // Without a connection there is nothing to interrupt, so only the invalidation handler runs. A
    // failed handshake below counts as the peer's doing and reports an interruption as well.
    if (side_ == Side::Client && !connectClient()) {
        close(false);
        return;
    }
    if (side_ == Side::Client && !answerHello()) {
        close(true);
        return;
    }
    if (side_ == Side::Service) {
        // Only bytes written after this nonce, and returned with it, are read as requests.
        int fd;
        {
            std::lock_guard lock(mutex_);
            fd = fd_.get();
        }
        setSendTimeout(fd);
        // Lifted in handleMessage once the nonce comes back; until then a silent client makes the
        // read fail, which ends the connection.
        setReceiveTimeout(fd, kHandshakeTimeout);
        if (!randomNonce(nonce_) || !writeFrame(encodeHello(nonce_))) {
            close(false);
            return;
        }
    }
    // Started last: the reader compares against nonce_ without a lock, which works because it is
    // written before the thread exists.
    startReader();
}

// The socket is named after the user id, so user 1000 connects to the file 1000 under socketRoot.
// If nobody answers there, the service is started and the connection retried until launchTimeout.
bool Connection::connectClient() {
    const auto path = options_.socketRoot / std::to_string(::getuid());
    UniqueFd fd = connectTo(path);
    // ENOENT means no socket file, ECONNREFUSED one with no listener behind it. Other errors, such
    // as a permission problem, would not be cured by starting the service.
    if (!fd && (errno == ECONNREFUSED || errno == ENOENT) && options_.launchOnDemand) {
        if (auto started = launchService(serviceName_, options_.bundle)) {
            pid_t service = *started;
            const auto deadline = std::chrono::steady_clock::now() + options_.launchTimeout;
            // A service that has ended in failure stops the wait early instead of using up the
            // whole timeout.
            while (!fd && std::chrono::steady_clock::now() < deadline && !launchFailed(service)) {
                std::this_thread::sleep_for(kConnectRetry);
                fd = connectTo(path);
            }
            // A service still running is reaped whenever it exits.
            if (service > 0) reapInBackground(service);
        }
    }
    if (!fd) return false;
    // Done before anything is sent or read, so a socket served by another user gets no request
    // from us.
    if (options_.expectedPeerUid) {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
            cred.uid != *options_.expectedPeerUid) {
            return false;
        }
    }
    // Failing to get a token is not an error for a client: its read loop does not check who wrote
    // each read, as the service's does.
    if (auto token = auditTokenForSocket(fd.get())) token_ = *token;
    setSendTimeout(fd.get());
    std::lock_guard lock(mutex_);
    fd_ = std::move(fd);
    return true;
}

// Reads straight from the socket, which works only because the reader is not running yet.
// receiveHello stops at the end of its frame, so the reader later starts on a frame boundary.
bool Connection::answerHello() {
    int fd;
    {
        std::lock_guard lock(mutex_);
        fd = fd_.get();
    }
    // The service speaks first, once it has vetted us: its nonce, which we return before any
    // request. A service that refuses us closes instead.
    setReceiveTimeout(fd, kHandshakeTimeout);
    auto nonce = receiveHello(fd);
    auto hello = nonce ? encodeFrame(encodeHello(*nonce)) : std::nullopt;
    if (!hello || !sendAll(fd, *hello)) return false;
    // Without this, a connection left idle for longer than the handshake limit would be closed by
    // its own read loop.
    setReceiveTimeout(fd, std::chrono::seconds(0));
    std::lock_guard lock(mutex_);
    handshakeDone_ = true;
    return true;
}

void Connection::startReader() {
    {
        std::lock_guard lock(mutex_);
        // Another thread may have called invalidate during the handshake.
        if (closed_ || !fd_) return;
    }
    // The reader keeps the connection alive until the socket closes.
    reader_ = std::thread([self = shared_from_this()] {
        nameThisThread(self->side_ == Side::Client ? "xpc-client" : "xpc-service");
        self->readLoop();
    });
}

// One read, accepted only if its ancillary data shows that the vetted peer wrote it. Returns the
// byte count, 0 at the end of the stream, or -1 on an error or a refusal; readLoop stops on both.
// The socket must have credential passing switched on, or every read would be refused.
ssize_t Connection::receiveFromPeer(std::uint8_t* data, std::size_t size) {
    // Room for the credentials, the pidfd, and a few descriptors a peer may try to pass.
    alignas(cmsghdr) char
        control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int)) + CMSG_SPACE(8 * sizeof(int))];
    for (;;) {
        iovec iov{data, size};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd_.get(), &msg, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? -1 : 0;
        std::optional<ucred> sender;
        UniqueFd senderPidfd;
        bool passedFiles = false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET) continue;
            // Payload size: cmsg_len also counts the aligned header.
            const std::size_t length = c->cmsg_len - CMSG_LEN(0);
            if (c->cmsg_type == SCM_CREDENTIALS && length >= sizeof(ucred)) {
                ucred cred;
                std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                sender = cred;
            } else if (c->cmsg_type == SCM_PIDFD && length >= sizeof(int)) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
                // Owned from here on, so the descriptor is closed on every way out of the
                // iteration.
                senderPidfd.reset(fd);
            } else if (c->cmsg_type == SCM_RIGHTS) {
                // Nobody hands the service descriptors: close them, and the connection.
                for (std::size_t i = 0; i + sizeof(int) <= length; i += sizeof(int)) {
                    int fd;
                    std::memcpy(&fd, CMSG_DATA(c) + i, sizeof fd);
                    UniqueFd unwanted(fd);
                }
                passedFiles = true;
            }
        }
        // Truncated ancillary data may have lost the part that mattered, so it is refused like
        // missing credentials.
        if (passedFiles || (msg.msg_flags & MSG_CTRUNC) || !sender) return -1;
        if (framePidfds_ && !senderPidfd) return -1;
        // The kernel joins no two writers' bytes in one read: these are all from `sender`.
        if (!token_.wrote(sender->pid, senderPidfd.get())) return -1;
        return n;
    }
}

// Runs on the reader thread until the stream ends, a message is refused or a budget is passed, and
// then does the final clean-up. It alone releases fd_ once reading has begun, so it can use the
// descriptor without the lock.
void Connection::readLoop() {
    FrameReader reader;
    std::vector<std::uint8_t> buffer(64 * 1024);
    bool broken = false;
    while (!broken) {
        ssize_t n;
        if (side_ == Side::Service) {
            n = receiveFromPeer(buffer.data(), buffer.size());
        } else {
            do {
                n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
            } while (n < 0 && errno == EINTR);
        }
        if (n <= 0) break;
        reader.append(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
        // One read may bring several frames or just a piece of one, so complete frames are drained
        // before the next read.
        for (;;) {
            plist::Value message;
            auto status = reader.next(message);
            if (status == FrameReader::Status::NeedMore) break;
            if (status == FrameReader::Status::Invalid || !handleMessage(message)) {
                broken = true;
                break;
            }
        }
        if (budget_ && !broken) {
            // Only the unfinished frame is left by now. If 1000 bytes were charged and 4000 are
            // held, the call is charge(1000, 4000). When it is refused, budgetedBytes_ stays at
            // 1000, so the clean-up below gives back exactly what was charged.
            const std::size_t held = reader.buffered();
            if (held > kMaxBufferedBytesPerConnection || !budget_->charge(budgetedBytes_, held))
                broken = true;
            else
                budgetedBytes_ = held;
        }
    }
    if (budget_) {
        budget_->charge(budgetedBytes_, 0);
        budgetedBytes_ = 0;
    }
    // Comes before taking writeMutex_: close shuts the socket down, which makes a blocked writer
    // fail and let go of that mutex. Same lock order as writeBytes, writeMutex_ before mutex_.
    close(true);
    std::lock_guard write(writeMutex_);
    std::lock_guard lock(mutex_);
    // With writeMutex_ held no writer is still using the number, which the system could hand to
    // another file once it is closed.
    fd_.reset();
}

// False ends the connection, true keeps reading. The service's first message must be the nonce;
// after that a client accepts only replies and a service only requests.
bool Connection::handleMessage(const plist::Value& message) {
    bool handshakeDone;
    {
        std::lock_guard lock(mutex_);
        handshakeDone = handshakeDone_;
    }
    if (side_ == Side::Service && !handshakeDone) {
        auto nonce = decodeHello(message);
        if (!nonce || *nonce != nonce_) return false;
        setReceiveTimeout(fd_.get(), std::chrono::seconds(0));
        std::lock_guard lock(mutex_);
        handshakeDone_ = true;
        return true;
    }
    if (side_ == Side::Client) {
        auto reply = decodeReply(message);
        if (!reply) return false;
        std::lock_guard lock(mutex_);
        // The pending calls have already been failed by close, so a late reply is dropped without
        // being called an error.
        if (closed_) return true;
        auto it = pending_.find(reply->replyTo);
        // A serial never sent, or one answered before, since its entry is erased with the first
        // good reply.
        if (it == pending_.end()) return false;
        std::function<void()> block;
        // onReply runs with mutex_ held, so it may only check and unpack; calling back into the
        // connection would deadlock. The block it returns runs on the queue without the lock.
        if (replyConforms(*reply, *it->second.signature)) block = it->second.onReply(*reply);
        // A malformed reply stays pending, so closing reports it with the rest.
        if (!block) return false;
        pending_.erase(it);
        queue_->async(std::move(block));
        return true;
    }
    auto request = decodeRequest(message);
    if (!request) return false;
    const SelectorSignature* signature = findSelector(request->selector);
    std::lock_guard lock(mutex_);
    if (closed_) return true;
    if (!exported_) return false;
    detail::ReplySender reply;
    if (signature->hasReply) {
        // An object may keep its reply callback for a long time. The weak pointer stops that from
        // keeping the connection alive, and a reply after its end is dropped.
        std::weak_ptr<Connection> weak = weak_from_this();
        reply = [weak, serial = request->serial](std::vector<std::optional<plist::Value>> values) {
            if (auto self = weak.lock()) self->sendReply(serial, std::move(values));
        };
    }
    // The object is held strongly, so a request already queued still has its target after close
    // has dropped exported_.
    queue_->async([weak = weak_from_this(), object = exported_, gate = requestGate_,
                   r = std::move(*request), reply = std::move(reply)] {
        // Checked when the request is about to run, not when it was read.
        if (gate && !gate(r.selector)) {
            if (auto self = weak.lock()) self->close(true);
            return;
        }
        detail::deliverRequest(*object, r, reply);
    });
    return true;
}

void Connection::sendReply(std::int64_t serial, std::vector<std::optional<plist::Value>> values) {
    // A reply too large to encode closes the connection too, so the client's pending call ends
    // with an error instead of waiting on.
    if (!writeFrame(encodeReply(Reply{serial, std::move(values)}))) close(true);
}

bool Connection::writeFrame(const plist::Value& message) {
    auto frame = encodeFrame(message);
    return frame && writeBytes(*frame);
}

bool Connection::writeBytes(const std::vector<std::uint8_t>& frame) {
    // Held for the whole frame so that two threads' frames do not mix, and so that readLoop cannot
    // close the descriptor meanwhile. mutex_ is released before sending, which lets close
    // interrupt a blocked send.
    std::lock_guard write(writeMutex_);
    int fd;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || !fd_) return false;
        fd = fd_.get();
    }
    return sendAll(fd, frame);
}

void Connection::sendRequest(const SelectorSignature& signature, plist::Array arguments,
                             ReplyHandler onReply, std::function<void(ConnectionError)> onError) {
    std::int64_t serial;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || !resumed_ || !fd_) {
            // Queued rather than called, so the error handler runs on the connection's queue and
            // not inside the caller's stack.
            if (onError) queue_->async([onError] { onError(ConnectionError::Invalid); });
            return;
        }
        serial = nextSerial_++;
        // Registered before the frame is written, since the reply can arrive before writeBytes
        // returns. The signature is kept by address and must outlive the call.
        if (signature.hasReply) pending_[serial] = Pending{&signature, std::move(onReply), onError};
    }
    auto frame = encodeFrame(
        encodeRequest(Request{serial, std::string(signature.name), std::move(arguments)}));
    if (!frame) {
        // Too large to send: this request fails, the connection stays.
        std::lock_guard lock(mutex_);
        // If close got there first, the entry is gone and its error already queued; testing the
        // erase keeps onError from running twice. A request without a reply has no entry, so its
        // failure here is silent.
        if (pending_.erase(serial) && onError) {
            queue_->async([onError] { onError(ConnectionError::Invalid); });
        }
        return;
    }
    // Closing fails this request along with the others still pending, so no separate error call is
    // needed.
    if (!writeBytes(*frame)) close(true);
}

// Pending calls get Invalid and the interruption handler is not run. The handlers may still be
// waiting on the queue when this returns.
void Connection::invalidate() {
    close(false);
}

// The first call wins and fixes the reason for all: later ones return at once, so handlers,
// pending errors and the budget release happen once. With byPeer the interruption handler runs
// before the invalidation handler; without it, only the latter.
void Connection::close(bool byPeer) {
    std::vector<Pending> failed;
    std::function<void()> interruption, invalidation;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        for (auto& [serial, p] : pending_) failed.push_back(std::move(p));
        pending_.clear();
        invalidation = std::move(invalidationHandler_);
        interruption = std::move(interruptionHandler_);
        if (!byPeer) interruption = nullptr;
        exported_.reset();
        requestGate_ = nullptr;
        // Shut down, not closed: this wakes the reader from its blocking read while the descriptor
        // number stays reserved until readLoop releases it.
        if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
    }
    if (budget_) budget_->release({token_.pid, token_.startTime.value_or(0)});
    const auto error = byPeer ? ConnectionError::Interrupted : ConnectionError::Invalid;
    // Handlers run without the lock and may use the connection again. The serial queue puts them
    // after replies that were queued earlier.
    queue_->async([failed = std::move(failed), interruption, invalidation, error] {
        for (const auto& p : failed) {
            if (p.onError) p.onError(error);
        }
        if (interruption) interruption();
        if (invalidation) invalidation();
    });
}

// With no error handler a failed call is silent: its reply callback simply does not run.
std::shared_ptr<sentrel::XPCProtocol> Connection::remoteObjectProxy() {
    return detail::makeRemoteProxy(shared_from_this(), nullptr);
}

std::shared_ptr<sentrel::XPCProtocol> Connection::remoteObjectProxyWithErrorHandler(
    std::function<void(ConnectionError)> handler) {
    return detail::makeRemoteProxy(shared_from_this(), std::move(handler));
}

// Must not be called on the connection's own queue: the reply could not run while this waits
// there, and the sync below would deadlock.
bool sendAndWait(Connection& connection, std::chrono::milliseconds timeout,
                 const std::function<void(sentrel::XPCProtocol&, std::function<void()>)>& send) {
    // Shared with both callbacks, which may outlive this call.
    struct State {
        dispatch::Semaphore finished;
        std::atomic<bool> done{false};
    };
    auto state = std::make_shared<State>();
    auto proxy = connection.remoteObjectProxyWithErrorHandler(
        [state](ConnectionError) { state->finished.signal(); });
    send(*proxy, [state] {
        state->done = true;
        state->finished.signal();
    });
    // An error signals the semaphore too, so done tells a real reply from a failure. It is set
    // before the signal to be visible once the wait returns.
    if (state->finished.waitFor(timeout) && state->done) return true;
    connection.invalidate();
    // Let any reply already handed to the queue finish before the caller's state goes.
    connection.queue()->sync([] {});
    return false;
}

}  // namespace platform::xpc
