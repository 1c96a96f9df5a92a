#pragma once
// Runs an external program (never through a shell), optionally waiting for it and capturing
// what it prints on standard output.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sentrel {

using Bytes = std::vector<std::uint8_t>;

// Default cap on captured output; the rest is read and dropped.
inline constexpr std::size_t kDefaultTaskOutputCap = 64 * 1024 * 1024;

// With waitAndCapture: the program's standard output once it has exited (also for a non-zero
// exit status). Without: nullopt right after the launch. nullopt and "task failed with %@"
// logged at LOG_ERR when the program cannot be started, or when it has not ended within
// timeLimit (given only with waitAndCapture): it is then killed, and its output dropped.
// passFds: descriptors the program gets, as (the caller's descriptor, its number there).
std::optional<Bytes> execTask(const std::string& path,
                              const std::optional<std::vector<std::string>>& arguments,
                              bool waitAndCapture,
                              std::size_t maxOutputBytes = kDefaultTaskOutputCap,
                              std::optional<std::chrono::milliseconds> timeLimit = std::nullopt,
                              const std::vector<std::pair<int, int>>& passFds = {});

}  // namespace sentrel
