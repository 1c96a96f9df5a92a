// The camera's polling thread: while the camera stays on, ask the service every few seconds
// who has started using it since the last query.

#include "LoginItem/AVMonitor.h"
#include "LoginItem/ServiceSession.h"

namespace sentrel {

void AVMonitor::startPollingThreadIfIdle() {
    MutexLock lock(lock_);
    if (stopping_) return;
    if (videoMonitorThread_ && videoMonitorThread_->executing) return;
    // A finished thread has left its body (or is leaving it), so this join is short.
    if (videoMonitorThread_ && videoMonitorThread_->thread.joinable())
        videoMonitorThread_->thread.join();
    auto thread = std::make_shared<PollingThread>();
    PollingThread* raw = thread.get();
    // The destructor joins this thread, so it may use the monitor without owning it.
    thread->thread = std::thread([this, raw] {
        monitor4Procs();
        raw->executing = false;
    });
    videoMonitorThread_ = std::move(thread);
    ++threadsStarted_;
}

bool AVMonitor::videoMonitorThreadExecuting() const {
    MutexLock lock(lock_);
    return videoMonitorThread_ && videoMonitorThread_->executing;
}

int AVMonitor::videoMonitorThreadsStarted() const {
    MutexLock lock(lock_);
    return threadsStarted_;
}

void AVMonitor::sleepBetweenPolls() {
    std::unique_lock lock(sleepMutex_);
    sleepCv_.wait_for(lock, settings_.pollInterval, [this] { return stopping_.load(); });
}

void AVMonitor::monitor4Procs() {
    if (!video_.active) return;
    do {
        ServiceSession session(service_, &stopping_);
        auto reply = session.ask<ProcessList>(
            "getVideoProcs", settings_.processQueryWait,
            [](XPCProtocol& proxy, std::function<void(ProcessList)> reply) {
                proxy.getVideoProcs(true, std::move(reply));
            });
        session.invalidate();
        // A poll that got no answer is skipped; the next one asks again.
        if (reply && *reply) {
            auto now = std::chrono::system_clock::now();
            for (pid_t pid : **reply) {
                if (!video_.active) break;
                auto event = std::make_shared<ActivationEvent>();
                event->timeStamp = now;
                event->device = activeCamera();
                event->status = 1;
                event->processID = pid;
                queueNotification(std::move(event));
            }
        }
        sleepBetweenPolls();
    } while (video_.active && !stopping_);
}

}  // namespace sentrel
