/*
 * Turns the service's asynchronous replies into blocking calls with a time limit. ask() creates a
 * slot, begin() registers it, the caller's function sends the request, and await() sleeps until a
 * reply or a connection failure signals the slot, the bound passes or the stop flag is seen. Under
 * the slot's mutex, the first to set finished decides the outcome. One unanswered request leaves
 * the session failed for good.
 */
#include "LoginItem/ServiceSession.h"

#include <syslog.h>

#include "Shared/Format.h"
#include "Shared/Logging.h"

namespace sentrel {

namespace detail {

// Shared between the waiting thread and the failure handler. m guards the three fields below;
// failed is not reset once set.
struct SessionState {
    std::mutex m;
    bool failed = false;  // the connection broke, could not be made, or a reply timed out
    bool logged = false;  // the failure has had its line
    std::shared_ptr<ReplySlotBase> current;
};

void ReplySlotBase::fail() {
    std::lock_guard lock(m);
    if (finished) return;
    finished = true;
    done.signal();
}

}  // namespace detail

namespace {
// Waits in slices so that a stop request is seen soon.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);
}  // namespace

ServiceSession::ServiceSession(const ServiceConnectionFactory& factory,
                               const std::atomic<bool>* stop)
    : state_(std::make_shared<detail::SessionState>()), stop_(stop) {
    connection_ = factory ? factory() : nullptr;
    if (!connection_) {
        logMsg(LOG_ERR, "XPC: failed to open a connection to the service");
        state_->failed = state_->logged = true;
        return;
    }
    // A weak pointer, because the handler may run after the session is gone; it then finds nothing
    // to do.
    std::weak_ptr<detail::SessionState> weak = state_;
    connection_->setFailureHandler([weak] {
        auto state = weak.lock();
        if (!state) return;
        std::shared_ptr<detail::ReplySlotBase> current;
        {
            std::lock_guard lock(state->m);
            state->failed = true;
            current = state->current;
        }
        // Called after the state lock is released, so the state and slot mutexes are not held
        // together and cannot deadlock.
        if (current) current->fail();
    });
}

ServiceSession::~ServiceSession() {
    invalidate();
}

void ServiceSession::invalidate() {
    if (connection_) connection_->invalidate();
}

bool ServiceSession::failed() const {
    std::lock_guard lock(state_->m);
    return state_->failed;
}

XPCProtocol* ServiceSession::begin(const std::shared_ptr<detail::ReplySlotBase>& slot) {
    std::lock_guard lock(state_->m);
    if (state_->failed) return nullptr;
    // Checked and registered under the lock the handler takes: an earlier failure shows in failed,
    // a later one finds this slot.
    state_->current = slot;
    return &connection_->proxy();
}

bool ServiceSession::await(detail::ReplySlotBase& slot, const std::string& request,
                           Duration bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    bool signalled = false;
    while (!signalled) {
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= Duration::zero() || (stop_ && stop_->load())) break;
        // A bound of 250 ms is waited in slices of about 100, 100 and 50 ms, with the stop flag
        // checked before each.
        signalled = slot.done.waitFor(std::min<Duration>(left, kWaitSlice));
    }
    bool delivered;
    {
        std::lock_guard lock(slot.m);
        slot.finished = true;  // a reply after this is dropped
        // A reply can land between the last wait running out and this lock; it still counts,
        // although signalled is false.
        delivered = slot.delivered;
    }
    // A signal without delivery came from fail(), so that case is a broken connection and not a
    // timeout.
    bool timedOut = !delivered && !signalled;
    bool logNow = false;
    {
        std::lock_guard lock(state_->m);
        state_->current.reset();
        if (!delivered) {
            state_->failed = true;
            logNow = !state_->logged;
            state_->logged = true;
        }
    }
    if (delivered) return true;
    // A wait cut short by the stop flag is a normal shutdown and gets no line.
    if (logNow && !(stop_ && stop_->load())) {
        double seconds = std::chrono::duration<double>(bound).count();
        if (timedOut)
            logMsg(LOG_ERR, sformat("XPC: no reply to %@ within %d seconds, going on without it",
                                    request, seconds));
        else
            logMsg(LOG_ERR, sformat("XPC: connection failed before %@ replied, going on without it",
                                    request));
    }
    // The service may still be busy with it; nothing more goes over this connection.
    invalidate();
    return false;
}

bool ServiceSession::ask(const std::string& request, Duration bound,
                         const std::function<void(XPCProtocol&, std::function<void()>)>& send) {
    // Borrows the typed version with true as the value, so having a value means the reply came.
    return ask<bool>(request, bound,
                     [&](XPCProtocol& proxy, std::function<void(bool)> reply) {
                         send(proxy, [reply] { reply(true); });
                     })
        .has_value();
}

}  // namespace sentrel
