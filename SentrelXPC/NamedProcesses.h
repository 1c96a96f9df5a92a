#pragma once
// What the service named to which client, so that root kills only a process it pointed that
// client at: the same id with the same start time, named within the last ten minutes. One
// store serves the whole service, since the agent asks each question on a new connection.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace sentrel {

// A process as the kernel tells it: its id and its start time (clock ticks since boot), which
// together never name two processes.
struct ProcessIdentity {
    pid_t pid = 0;
    std::uint64_t startTime = 0;
    bool operator==(const ProcessIdentity&) const = default;
};

// The running process with that id now; nullopt when there is none.
std::optional<ProcessIdentity> currentIdentity(pid_t pid);

class NamedProcesses {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::minutes kLifetime{10};
    // Far more than an agent's ten minutes of queries; past it the oldest entries go.
    static constexpr std::size_t kCapacity = 1024;

    // now, startTimeOf: the clock and the kernel's start times, for tests to stand in for.
    explicit NamedProcesses(
        std::function<Clock::time_point()> now = Clock::now,
        std::function<std::optional<std::uint64_t>(pid_t)> startTimeOf = nullptr);

    // The ids were named to the client just now; each is kept with its start time now (an id
    // that is already gone is not kept).
    void record(const ProcessIdentity& client, const std::vector<pid_t>& named);
    // That very process was named to that very client within the lifetime.
    bool wasNamed(const ProcessIdentity& client, const ProcessIdentity& process);
    std::size_t size();

  private:
    struct Entry {
        ProcessIdentity client;
        ProcessIdentity process;
        Clock::time_point when;
    };
    // Callers hold mutex_.
    void expire(Clock::time_point now);

    std::function<Clock::time_point()> now_;
    std::function<std::optional<std::uint64_t>(pid_t)> startTimeOf_;
    std::mutex mutex_;
    std::deque<Entry> entries_;  // oldest first
};

// The service's one store.
NamedProcesses& sharedNamedProcesses();

}  // namespace sentrel
