#pragma once
// One agent per user: a lock held for the life of the agent in the user's runtime folder.
// A second agent finds it taken and ends, so the user never sees two tray items or every
// alert twice.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "Platform/UniqueFd.h"

namespace sentrel {

class SingleInstance {
  public:
    enum class Outcome {
        Acquired,        // this is the user's agent
        AlreadyRunning,  // another agent of the user holds the lock
        Unavailable,     // no trustworthy runtime folder: the agent runs unguarded
    };

    static constexpr const char* kLockName = "sentrel-helper.lock";

    // Takes the lock in `runtimeDir`, which must be a real folder of the effective user that
    // nobody else can write. A lock held by another agent is tried again for up to
    // `patience`: an agent that is ending (a reinstall stops the old one and starts the new
    // one at once) holds it until its closing steps are done.
    static SingleInstance acquire(const std::filesystem::path& runtimeDir,
                                  std::chrono::milliseconds patience = {});
    // Longer than an agent's end on a signal takes.
    static constexpr std::chrono::milliseconds kPatience{3000};
    // $XDG_RUNTIME_DIR, else /run/user/<euid>.
    static std::filesystem::path runtimeDirForCurrentUser();

    Outcome outcome() const { return outcome_; }
    // Why the lock could not be used, for Unavailable.
    const std::string& error() const { return error_; }

  private:
    SingleInstance(Outcome outcome, platform::UniqueFd fd, std::string error)
        : outcome_(outcome), fd_(std::move(fd)), error_(std::move(error)) {}

    Outcome outcome_;
    platform::UniqueFd fd_;  // holds the lock until the process ends
    std::string error_;
};

}  // namespace sentrel
