#pragma once
// Starting programs with posix_spawn: never through a shell, the program gets exactly the
// given arguments.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct SpawnOptions {
    // Connect the program's standard output to a pipe, read it to its end and wait for the
    // program to exit.
    bool captureOutput = false;
    // Bytes kept of the captured output; the rest is read and dropped so the program never
    // blocks on a full pipe.
    std::size_t maxOutputBytes = 64 * 1024 * 1024;
    // nullopt: inherit the caller's environment; otherwise exactly these "NAME=value" entries.
    std::optional<std::vector<std::string>> environment;
    // Start the program in a session of its own with standard input from /dev/null, so it
    // outlives the caller's terminal and process group.
    bool detach = false;
    // For a program not waited for: collect its exit in the background so it leaves no
    // zombie. Turn off to waitpid() on result.pid yourself.
    bool reap = true;
    // Standard output and error to /dev/null (when not captured), so a program left running
    // never holds the caller's terminal or pipe open.
    bool discardOutput = false;
    // Descriptors the program gets, as (the caller's descriptor, its number in the program).
    std::vector<std::pair<int, int>> passFds;
    // With captureOutput: the whole run, output included, must end within this; a program
    // still running then is killed and collected, and the result says timedOut.
    std::optional<std::chrono::milliseconds> timeLimit;
};

struct SpawnResult {
    bool launched = false;
    int error = 0;  // errno of a failed launch
    pid_t pid = -1;
    std::vector<std::uint8_t> output;  // when captured
    bool truncated = false;            // output went past maxOutputBytes
    int exitStatus = -1;               // wait status when captured
    bool timedOut = false;             // killed at the time limit; the output is partial
};

// Reaps a child whenever it exits, on the process's one reaper thread.
void reapInBackground(pid_t pid);

// Waits up to `limit` for the program to exit: its wait status, or nullopt when it was still
// running, in which case it is killed and collected.
std::optional<int> waitOrKill(pid_t pid, std::chrono::milliseconds limit);

SpawnResult spawnProgram(const std::string& path, const std::vector<std::string>& arguments,
                         const SpawnOptions& options = {});

}  // namespace platform
