#pragma once
// A real sound server for tests: the PipeWire server, its session manager and its pulse server,
// headless on a private runtime folder with a private session bus, and a null source to record
// from. Helpers started
// with start() get the same private environment.

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace sentrel::test {

class SoundServer {
  public:
    // Starts the three servers and waits for the pulse socket and the null source. On failure
    // error() says why and nothing is left running.
    SoundServer();
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    bool running() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::filesystem::path& runtimeDir() const { return dir_.path(); }
    std::filesystem::path home() const { return dir_ / "home"; }
    pid_t pulseServer() const { return pulse_; }
    pid_t mediaServer() const { return pipewire_; }
    // The null source's name, for recorders.
    static constexpr const char* kSource = "sentrel_null_source";

    // Stops the pulse server (its null source goes with it), and starts a new one with a new
    // null source; false with error() set when it does not come up.
    void stopPulseServer();
    bool startPulseServer();

    // Starts a program in the servers' environment (not waited for); -1 when it cannot start.
    pid_t start(const std::vector<std::string>& argv) const;
    // Runs a program there to its end; its exit status (-1 when it cannot start).
    int run(const std::vector<std::string>& argv) const;
    // Stops a program started with start(): SIGTERM, then SIGKILL after a second.
    static void stop(pid_t pid);

  private:
    std::vector<std::string> environment() const;
    TempDir dir_;
    std::string error_;
    pid_t bus_ = -1, pipewire_ = -1, wireplumber_ = -1, pulse_ = -1;
};

// A test that needs the sound server fails when it cannot run under CI (CI=true) and is
// skipped elsewhere.
#define SENTREL_REQUIRE_SOUND_SERVER(server)                                             \
    do {                                                                                 \
        if (!(server).running()) {                                                       \
            if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")     \
                FAIL() << "the sound server could not be started: " << (server).error(); \
            GTEST_SKIP() << "no sound server: " << (server).error();                     \
        }                                                                                \
    } while (0)

}  // namespace sentrel::test
