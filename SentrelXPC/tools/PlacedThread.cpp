/*
 * Starts a job on a chosen core by narrowing the new thread's affinity at its creation and
 * widening it again from inside the thread. The constructor saves the caller's affinity first,
 * run() restores it before the job, and the destructor joins. coresBesideThisOne() supplies cores
 * to choose from.
 */
#include "SentrelXPC/tools/PlacedThread.h"

#include <algorithm>

namespace sentrel::signals {

PlacedThread::PlacedThread(int core, std::function<void()> job) : job_(std::move(job)) {
    // Must come before pthread_create, as the new thread reads both members without a lock.
    haveAllowed_ = ::sched_getaffinity(0, sizeof allowed_, &allowed_) == 0;
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) == 0) {
        // The library sets the placement before the thread first runs.
        if (core >= 0 && core < CPU_SETSIZE && haveAllowed_ && CPU_ISSET(core, &allowed_)) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(core, &one);
            ::pthread_attr_setaffinity_np(&attr, sizeof one, &one);
        }
        running_ = ::pthread_create(&thread_, &attr, &PlacedThread::run, this) == 0;
        ::pthread_attr_destroy(&attr);
    }
    // Here the constructor returns only once the job is done, and the destructor has nothing to
    // join.
    if (!running_) job_();
}

PlacedThread::~PlacedThread() {
    if (running_) ::pthread_join(thread_, nullptr);
}

void* PlacedThread::run(void* self) {
    auto* thread = static_cast<PlacedThread*>(self);
    // Started where it was put; from here the scheduler may move it as it likes.
    if (thread->haveAllowed_) ::sched_setaffinity(0, sizeof thread->allowed_, &thread->allowed_);
    thread->job_();
    return nullptr;
}

std::vector<int> coresBesideThisOne() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cores;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return cores;
    for (int core = 0; core < CPU_SETSIZE; ++core)
        if (CPU_ISSET(core, &set)) cores.push_back(core);
    const int here = ::sched_getcpu();
    auto at = std::find(cores.begin(), cores.end(), here);
    // With cores 0 to 3 and the caller on 1 the order becomes 2, 3, 0, 1; when the current core is
    // unknown it stays ascending.
    if (at != cores.end()) std::rotate(cores.begin(), at + 1, cores.end());
    return cores;
}

}  // namespace sentrel::signals
