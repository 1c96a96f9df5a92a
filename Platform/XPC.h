#pragma once
// Connections between the agent and the privileged service, over Unix stream sockets.
//
// Client side (the agent):
//
//     auto connection = platform::xpc::Connection::connectToService(settings::kServiceName,
//                                                                   {.socketRoot = ...});
//     connection->setInvalidationHandler([] { /* the connection is gone for good */ });
//     connection->resume();   // connects, starting the service when nobody listens
//     auto proxy = connection->remoteObjectProxyWithErrorHandler([](auto) { /* no reply */ });
//     proxy->heartBeat([](bool alive) { /* on the connection's queue */ });
//     ...
//     connection->invalidate();
//
// Every reply runs exactly once, on the connection's own serial queue. When the connection
// breaks before a reply came (the service exited, the peer sent something malformed, or the
// connection was invalidated), the reply never runs; instead the proxy's error handler runs
// once for that request, and the connection's interruption handler (the peer went away) and
// invalidation handler (always, last) run once each. sendAndWait() bounds a wait with that.
//
// Service side: a Listener accepts connections, asks its delegate whether to take each one
// before anything is read from it (on a few vetting threads of its own, never the accepting
// one), and every accepted connection delivers its requests one after another on its own
// serial queue to its own exported object. Once taken, the service sends a fresh random nonce
// that the client's first frame must return, and every read must come from the peer's own
// process as the kernel reports it (SO_PASSCRED, SO_PASSPIDFD): bytes written before the peer
// was vetted, or by another process holding the socket, close the connection.
//
// No part of this reads the environment: socket folders are given by the caller.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Platform/AuditToken.h"
#include "Platform/Dispatch.h"
#include "Platform/UniqueFd.h"
#include "Platform/XPCMessage.h"
#include "SentrelXPC/XPCProtocol.h"

namespace platform::xpc {

// Limits of the service side. A peer is one process; a connection past a cap is closed at once.
inline constexpr std::size_t kMaxConnectionsPerPeer = 8;
inline constexpr std::size_t kMaxConnections = 64;  // all peers together, vetting included
inline constexpr std::size_t kVettingThreads = 4;   // at most one of them per peer
// Bytes held for frames not yet complete: one whole frame per connection, and all together.
inline constexpr std::size_t kMaxBufferedBytesPerConnection = kFrameHeaderBytes + kMaxFrameBytes;
inline constexpr std::size_t kMaxBufferedBytes = 4 * 1024 * 1024;
// How long an accepted client has to return the nonce.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};

namespace detail {
class ConnectionBudget;
}

enum class ConnectionError {
    Interrupted,  // the peer went away or sent something malformed
    Invalid,      // the connection was invalidated, or never came up
};

struct ClientOptions {
    // Folder of the service sockets (settings::kSocketRoot for the installed service); the
    // socket is <socketRoot>/<real uid>.
    std::filesystem::path socketRoot;
    // The uid the listening peer must have (root for the installed service); nullopt skips
    // the check (tests only).
    std::optional<uid_t> expectedPeerUid = 0;
    // Bundle whose Contents/XPCServices/ holds the service; default the main bundle. Empty
    // optional with launchOnDemand false: never start anything.
    std::optional<std::filesystem::path> bundle;
    bool launchOnDemand = true;
    // How long resume() waits for a started service's socket; a service that exits in failure
    // ends the wait at once.
    std::chrono::milliseconds launchTimeout{10000};
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    static std::shared_ptr<Connection> connectToService(const std::string& serviceName,
                                                        ClientOptions options);

    // Set before resume(). They run on the connection's queue.
    void setInvalidationHandler(std::function<void()> handler);
    void setInterruptionHandler(std::function<void()> handler);
    // Service side: the object that receives this connection's requests.
    void setExportedObject(std::shared_ptr<sentrel::XPCProtocol> object);
    // Service side: asked on the queue before each request is delivered, with the request's
    // selector; false closes the connection instead, and nothing more of it is delivered.
    void setRequestGate(std::function<bool(std::string_view selector)> gate);

    // Client: connects (bounded wait when the service has to be started), waits (bounded) for
    // the service's nonce and returns it, and starts reading. A failure invalidates the
    // connection. Service: sends the nonce and starts delivering requests.
    void resume();
    // Closes the connection; outstanding replies never run. Safe to call more than once.
    void invalidate();
    bool isValid() const;

    // Sends requests. The first form reports nothing per request when the connection breaks;
    // the second calls the handler once for each request that will get no reply.
    std::shared_ptr<sentrel::XPCProtocol> remoteObjectProxy();
    std::shared_ptr<sentrel::XPCProtocol> remoteObjectProxyWithErrorHandler(
        std::function<void(ConnectionError)> handler);

    // Service side: the peer of this connection.
    const AuditToken& auditToken() const { return token_; }
    const std::shared_ptr<dispatch::Queue>& queue() const { return queue_; }

    // Turns a reply into the block that delivers it on the queue; an empty block when the
    // values are not what the request declared (the connection is then closed).
    using ReplyHandler = std::function<std::function<void()>(const Reply&)>;
    // Used by the proxy; sends one request. onReply empty: no reply expected.
    void sendRequest(const SelectorSignature& signature, plist::Array arguments,
                     ReplyHandler onReply, std::function<void(ConnectionError)> onError);

  private:
    friend class Listener;
    enum class Side { Client, Service };
    Connection(Side side, std::string label);

    bool connectClient();
    // Client side: waits (bounded) for the service's nonce and returns it.
    bool answerHello();
    void startReader();
    void readLoop();
    // Service side: one read, with the kernel's report of who wrote it. 0: end of stream or
    // an error; -1: the bytes are not the vetted process's own.
    ssize_t receiveFromPeer(std::uint8_t* data, std::size_t size);
    // false: the peer broke the protocol.
    bool handleMessage(const plist::Value& message);
    void sendReply(std::int64_t serial, std::vector<std::optional<plist::Value>> values);
    bool writeFrame(const plist::Value& message);
    bool writeBytes(const std::vector<std::uint8_t>& frame);
    void close(bool byPeer);

    struct Pending {
        const SelectorSignature* signature = nullptr;
        ReplyHandler onReply;
        std::function<void(ConnectionError)> onError;
    };

    Side side_;
    std::string serviceName_;
    ClientOptions options_;
    std::shared_ptr<dispatch::Queue> queue_;
    AuditToken token_;

    // Started by resume(); it holds the connection until the socket closes, so the destructor
    // runs after it has let go (and joins it) or on it as its last act (and lets it end).
    std::thread reader_;

    mutable std::mutex mutex_;  // guards everything below
    UniqueFd fd_;
    bool resumed_ = false;
    bool closed_ = false;
    std::int64_t nextSerial_ = 1;
    std::unordered_map<std::int64_t, Pending> pending_;
    std::function<void()> invalidationHandler_;
    std::function<void()> interruptionHandler_;
    std::shared_ptr<sentrel::XPCProtocol> exported_;
    std::function<bool(std::string_view)> requestGate_;
    // The handshake: the service's nonce, returned by the client before any request.
    Nonce nonce_{};
    bool handshakeDone_ = false;
    // Service side: the listener's caps this connection counts against.
    std::shared_ptr<detail::ConnectionBudget> budget_;
    std::size_t budgetedBytes_ = 0;
    bool framePidfds_ = false;  // the kernel reports a pidfd with each read
    std::mutex writeMutex_;     // one frame at a time on the socket
};

// Sends one request and waits for it to finish, at most `timeout`. `send` gets a proxy and a
// `done` callback that the reply must call. True when done was called in time; false on a
// broken connection or a timeout, in which case the connection is invalidated and no reply
// runs after this returns. Never call it on the connection's own queue.
bool sendAndWait(
    Connection& connection, std::chrono::milliseconds timeout,
    const std::function<void(sentrel::XPCProtocol& proxy, std::function<void()> done)>& send);

class Listener;

class ListenerDelegate {
  public:
    virtual ~ListenerDelegate() = default;
    // Called for each new connection before anything is read from it, on one of the
    // listener's kVettingThreads threads, so for several connections at once. To accept, set
    // the exported object, resume the connection and return true. A refused connection is
    // closed without a word.
    virtual bool shouldAcceptNewConnection(Listener& listener,
                                           const std::shared_ptr<Connection>& connection) = 0;
};

struct ListenerOptions {
    // Folder of the sockets: created with mode 0755 when missing, and refused unless it is
    // a real folder owned by the effective user that only its owner can write.
    std::filesystem::path socketRoot;
    // The user the service acts for: the socket is <socketRoot>/<uid>, owned by that user,
    // mode 0600.
    uid_t uid = 0;
    gid_t gid = 0;
};

enum class ListenError {
    AlreadyRunning,  // another instance holds the lock
    UnsafeFolder,    // the socket folder is not ours alone
    SocketFailed,    // the socket could not be made
};

class Listener {
  public:
    // Takes the per-user lock and starts listening. On failure returns nullptr and sets
    // `error`.
    static std::unique_ptr<Listener> create(const ListenerOptions& options, ListenError& error);
    ~Listener();

    void setDelegate(std::shared_ptr<ListenerDelegate> delegate);
    // Starts accepting on a thread of its own, and the vetting threads.
    void resume();
    // Stops accepting and vetting (connections waiting to be vetted are closed); connections
    // already taken stay.
    void invalidate();
    const std::filesystem::path& socketPath() const { return socketPath_; }

  private:
    Listener();
    void acceptLoop();
    void vetLoop();

    std::filesystem::path socketPath_;
    UniqueFd lockFd_;  // declared first, so closed last
    UniqueFd listenFd_;
    UniqueFd wakeFd_;
    std::shared_ptr<ListenerDelegate> delegate_;
    std::shared_ptr<detail::ConnectionBudget> budget_;
    std::thread thread_;
    std::vector<std::thread> vetters_;
    std::mutex vetMutex_;  // guards waiting_ and beingVetted_
    std::condition_variable vetReady_;
    std::deque<std::shared_ptr<Connection>> waiting_;
    std::set<std::pair<pid_t, std::uint64_t>> beingVetted_;  // peers (pid, start time)
    std::atomic<bool> stopping_{false};
};

}  // namespace platform::xpc
