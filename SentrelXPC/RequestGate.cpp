#include "SentrelXPC/RequestGate.h"

namespace sentrel {

namespace {
constexpr std::string_view kHeartBeat = "heartBeat:";
}

RequestGate::RequestGate(std::shared_ptr<platform::security::RunningPeerChecks> checks, Clock now)
    : checks_(std::move(checks)), now_(std::move(now)) {}

bool RequestGate::admit(std::string_view selector) {
    using platform::security::Status;
    const auto now = now_();
    bool full = true;
    if (selector == kHeartBeat) {
        MutexLock lock(mutex_);
        full = !lastFullCheck_ || now - *lastFullCheck_ >= kHeartbeatFullCheckEvery;
    }
    // The checks run outside the lock: they take their own, and a second request waits there.
    const bool valid = (full ? checks_->check() : checks_->checkProcess()) == Status::Valid;
    if (valid && full) {
        MutexLock lock(mutex_);
        lastFullCheck_ = now;
    }
    return valid;
}

}  // namespace sentrel
