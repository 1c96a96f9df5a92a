#pragma once
// The outside facts and actions the enumerator relies on, handed in when it is made so that
// tests can stand in for processes, tools and the clock.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Shared/ProcessQueries.h"
#include "Shared/TaskRunner.h"

namespace sentrel {

// The longest any helper program may run, its output included, before it is killed and its
// run counts as failed; the real ones end in well under a second (the sampler after the one
// second it watches).
inline constexpr std::chrono::seconds kHelperRunLimit{10};

struct EnumeratorSystem {
    std::function<std::optional<std::string>(pid_t)> processPath;
    // 0 when no process runs that executable.
    std::function<pid_t(const std::string&)> findProcess;
    std::function<bool(pid_t)> isProcessAlive;
    // Whether the process still runs the daemon at that path (its id may have been reused).
    std::function<bool(pid_t, const std::string&)> isDaemonProcess;
    std::function<pid_t()> frontmostApplication;
    // Every process id on the machine. When set, the baseline pass walks only what may have
    // changed since the last one (BaselineWalk); unset, every pass walks the whole table.
    std::function<std::vector<pid_t>()> listProcesses;
    std::function<std::optional<OSVersionRecord>()> osVersion;
    // Runs a program to its end and returns at most maxOutput bytes of its standard output;
    // nullopt when it cannot be started or has not ended within kHelperRunLimit.
    std::function<std::optional<Bytes>(
        const std::string& path, const std::vector<std::string>& arguments, std::size_t maxOutput)>
        runTool;
    std::function<void(int level, const std::string& message)> log;
    // The pause between baseline passes; when empty, the enumerator's own wait, which a new
    // start or its end cuts short.
    std::function<void(std::chrono::seconds)> sleep;
};

// The common support library's functions and the real clock.
EnumeratorSystem supportLibrarySystem();

}  // namespace sentrel
