#include "LoginItem/Heartbeat.h"

#include <thread>

#include "LoginItem/AgentService.h"

namespace sentrel {

Heartbeat::Heartbeat(ConnectionFactory factory, std::chrono::milliseconds replyTimeout,
                     std::chrono::milliseconds interval)
    : factory_(std::move(factory)), replyTimeout_(replyTimeout), interval_(interval) {}

bool Heartbeat::beat() {
    if (!connection_ || !connection_->isValid()) {
        connection_ = factory_();
        if (!connection_) return false;
        connection_->resume();
        if (!connection_->isValid()) {
            connection_.reset();
            return false;
        }
    }
    bool ok = platform::xpc::sendAndWait(
        *connection_, replyTimeout_, [](XPCProtocol& proxy, std::function<void()> done) {
            proxy.heartBeat([done = std::move(done)](bool) { done(); });
        });
    if (!ok) connection_.reset();  // sendAndWait has invalidated it
    return ok;
}

void Heartbeat::run() {
    for (;;) {
        beat();
        std::this_thread::sleep_for(interval_);
    }
}

void Heartbeat::startDetached() {
    std::thread([] {
        Heartbeat heartbeat([] { return openServiceConnection(true); });
        heartbeat.run();
    }).detach();
}

}  // namespace sentrel
