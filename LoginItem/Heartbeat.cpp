/*
 * Repeats a request to the service on a dedicated thread, where run alternates beat with an
 * interruptible pause. A working connection is kept in connection_ for the next beat and dropped
 * on failure. The destructor sets stopping_ under the same mutex, then breaks the connection to
 * release a waiting beat.
 */
#include "LoginItem/Heartbeat.h"

#include "LoginItem/AgentService.h"
#include "Platform/ThreadName.h"

namespace sentrel {

Heartbeat::Heartbeat(ConnectionFactory factory, std::chrono::milliseconds replyTimeout,
                     std::chrono::milliseconds interval)
    : factory_(std::move(factory)), replyTimeout_(replyTimeout), interval_(interval) {}

Heartbeat::~Heartbeat() {
    std::shared_ptr<platform::xpc::Connection> connection;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        connection = connection_;
        wake_.notify_all();
    }
    // A beat waiting for its reply ends with its connection.
    if (connection) connection->invalidate();
    // Joined without holding mutex_, which the thread needs in order to finish its beat and see
    // stopping_.
    if (thread_.joinable()) thread_.join();
}

bool Heartbeat::beat() {
    std::shared_ptr<platform::xpc::Connection> connection;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        connection = connection_;
    }
    if (!connection || !connection->isValid()) {
        connection = factory_();
        if (!connection) return false;
        {
            std::lock_guard lock(mutex_);
            // Checked again because the destructor may have run during factory_(); it would have
            // missed this new connection, and the join would last until the reply timeout.
            if (stopping_) return false;
            connection_ = connection;
        }
        connection->resume();
        if (!connection->isValid()) {
            std::lock_guard lock(mutex_);
            connection_.reset();
            return false;
        }
    }
    bool ok = platform::xpc::sendAndWait(
        *connection, replyTimeout_, [](XPCProtocol& proxy, std::function<void()> done) {
            // Any reply counts as a beat, whatever its bool says.
            proxy.heartBeat([done = std::move(done)](bool) { done(); });
        });
    if (!ok) {
        std::lock_guard lock(mutex_);
        connection_.reset();  // sendAndWait has invalidated it
    }
    return ok;
}

void Heartbeat::start() {
    std::lock_guard lock(mutex_);
    // Assigning to a std::thread that is still joinable would terminate the process.
    if (thread_.joinable() || stopping_) return;
    thread_ = std::thread([this] {
        platform::nameThisThread("heartbeat");
        run();
    });
}

void Heartbeat::run() {
    for (;;) {
        beat();
        std::unique_lock lock(mutex_);
        // The predicate also catches a stop signalled during the beat, when nobody was waiting on
        // wake_. By default, a beat that times out after 10 s is followed by another 3 s later.
        if (wake_.wait_for(lock, interval_, [this] { return stopping_; })) return;
    }
}

std::shared_ptr<Heartbeat> Heartbeat::startAgainstService() {
    auto heartbeat = std::make_shared<Heartbeat>([] { return openServiceConnection(true); });
    heartbeat->start();
    return heartbeat;
}

}  // namespace sentrel
