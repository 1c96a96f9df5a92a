#pragma once
// How a crash report leaves a faulting thread. The faulting thread may hold any lock, the
// allocator's included, so everything is made ready when the handlers are installed and the
// signal handler only writes to a socket:
//
// - RecordHandOver: a thread of its own that, told of a fault, runs the report's hand-off
//   (the installer's error window) while the faulting thread waits;
// - PreparedLauncher: a process forked in advance that, told so, becomes a program prepared
//   in advance (the help page's opener), for a fault on the main thread, which leaves no
//   thread to run anything on.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sentrel {

// A program with its arguments (after its name) and, when given, exactly this environment
// ("NAME=value"); otherwise the caller's.
struct PreparedCommand {
    std::string program;
    std::vector<std::string> arguments;
    std::optional<std::vector<std::string>> environment;
};

namespace crash {

class RecordHandOver {
  public:
    // Starts the thread on first use; later calls replace what it runs.
    static void start(std::function<void(int signo, std::uintptr_t rip)> onFault);
    // Async-signal-safe. False when no thread was started or it cannot be told.
    static bool send(int signo, std::uintptr_t rip) noexcept;
};

class PreparedLauncher {
  public:
    // Forks the waiting process; an earlier one is ended. A command of nullopt only ends it.
    static void prepare(const std::optional<PreparedCommand>& command);
    // Async-signal-safe. False when none is waiting.
    static bool launch() noexcept;
};

}  // namespace crash
}  // namespace sentrel
