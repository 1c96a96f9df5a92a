/*
 * Keeps a short-lived list of which process was named to which client, and answers whether a given
 * pair is still on it. Recording appends pairs with the current time, and each query first drops
 * the ones that have grown too old, so no timer is needed. One mutex guards the list, which stays
 * in time order.
 */
#include "SentrelXPC/NamedProcesses.h"

#include <algorithm>

#include "Platform/Processes.h"

namespace sentrel {

std::optional<ProcessIdentity> currentIdentity(pid_t pid) {
    const std::optional<std::uint64_t> started = platform::proc::startTime(pid);
    if (!started) return std::nullopt;
    return ProcessIdentity{pid, *started};
}

NamedProcesses::NamedProcesses(std::function<Clock::time_point()> now,
                               std::function<std::optional<std::uint64_t>(pid_t)> startTimeOf)
    : now_(std::move(now)), startTimeOf_(std::move(startTimeOf)) {
    if (!now_) now_ = Clock::now;
    if (!startTimeOf_) startTimeOf_ = [](pid_t pid) { return platform::proc::startTime(pid); };
}

// Stops at the first entry still young enough, which is right only while the list is oldest first.
// An entry exactly ten minutes old is dropped.
void NamedProcesses::expire(Clock::time_point now) {
    while (!entries_.empty() && now - entries_.front().when >= kLifetime) entries_.pop_front();
}

void NamedProcesses::record(const ProcessIdentity& client, const std::vector<pid_t>& named) {
    // A client the kernel cannot name has nobody to be told anything.
    if (client.pid <= 0) return;
    // Start times are read before the lock is taken, so other threads don't wait for these
    // lookups.
    std::vector<ProcessIdentity> processes;
    for (const pid_t pid : named) {
        if (pid <= 0) continue;
        if (const auto started = startTimeOf_(pid)) processes.push_back({pid, *started});
    }
    std::lock_guard lock(mutex_);
    // The clock is read under the lock: otherwise two threads could append their times out of
    // order, and expire relies on that order.
    const Clock::time_point now = now_();
    expire(now);
    for (const ProcessIdentity& process : processes) {
        // Named again: only the newest naming counts, so repeats never crowd others out.
        std::erase_if(entries_,
                      [&](const Entry& e) { return e.client == client && e.process == process; });
        entries_.push_back({client, process, now});
        // One entry was added, so removing one restores the limit.
        if (entries_.size() > kCapacity) entries_.pop_front();
    }
}

// Start times are compared along with ids, so a new process that reuses a named id does not match.
bool NamedProcesses::wasNamed(const ProcessIdentity& client, const ProcessIdentity& process) {
    if (client.pid <= 0) return false;
    std::lock_guard lock(mutex_);
    expire(now_());
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& e) { return e.client == client && e.process == process; });
}

std::size_t NamedProcesses::size() {
    std::lock_guard lock(mutex_);
    expire(now_());
    return entries_.size();
}

NamedProcesses& sharedNamedProcesses() {
    // Built on the first call; the language makes this happen once even when several threads
    // arrive together.
    static NamedProcesses store;
    return store;
}

}  // namespace sentrel
