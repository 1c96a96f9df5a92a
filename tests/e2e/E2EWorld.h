#pragma once
// One machine for an end-to-end test, inside the private namespace that
// tests/support/private-namespace.sh makes: a test account at a fixture seat0 console with its
// own runtime folder, session bus, notification server (python3-dbusmock's template) and X
// display; a real sound server; a fixture device tree; and a copy of the agent bundle whose
// service is the end-to-end build of the service, set-user-id root as the installer makes it.
// The agent is started as root, as the installer starts it, and drops to the user itself.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ConsoleSessionFixture.h"
#include "tests/support/MediaFixtureTree.h"
#include "tests/support/SoundServer.h"
#include "tests/support/SyslogCapture.h"
#include "tests/support/TempDir.h"

namespace sentrel::test {

using namespace std::chrono_literals;

// One Notify call the notification server received; ids are given out in call order.
struct ServerNotification {
    std::uint32_t id = 0;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    std::int64_t time = 0;  // seconds, as the server saw it
    std::string appIcon;
    std::string imagePath;  // the "image-path" hint
    int urgency = -1;       // the "urgency" hint; -1 when absent
};

class E2EWorld {
  public:
    using Clock = std::chrono::steady_clock;

    E2EWorld();
    ~E2EWorld();
    E2EWorld(const E2EWorld&) = delete;
    E2EWorld& operator=(const E2EWorld&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // Starts the agent and waits until it has asked the service to initialise.
    bool startAgent();
    pid_t agent() const { return agent_; }
    // The agent executable started once more, as root like the first (asUser false) or as
    // the test account with its session's variables; not waited for.
    pid_t startAnotherAgent(const std::vector<std::string>& args, bool asUser);
    // The running service process; 0 when none runs.
    pid_t service() const;
    // Waits for a service process other than `not`; 0 when none came in time.
    pid_t waitForService(pid_t notPid, std::chrono::milliseconds timeout) const;

    // How a stand-in camera user is started: from another file (a copy of the stand-in), with
    // an argv[0] of its own choosing, non-dumpable so the user's other programs cannot read its
    // executable link.
    struct CameraUserStart {
        std::filesystem::path program;  // empty: the stand-in program
        std::optional<std::string> argv0;
        bool undumpable = false;
    };
    // A stand-in camera user as the test account; waits until it holds the camera. -1 when it
    // could not start.
    pid_t startCameraUser(const CameraUserStart& how);
    pid_t startCameraUser() { return startCameraUser(CameraUserStart{}); }
    // A copy of the stand-in camera user under the given file name in the user's home, the
    // user's to run.
    std::filesystem::path cameraUserCopy(const std::string& fileName) const;
    // A real recording client of the sound server, as the test account: parecord (a pulse
    // client), or pw-record (a native one); waits until the server lists its stream. -1 when it
    // could not start.
    pid_t startRecorder(bool native = false);
    // The microphone's hardware side: the capture node held open by the test and its
    // substream's state.
    void setMicrophoneRunning(bool running);

    // Opens and closes the camera node, `times` times, as a flapping driver would.
    void toggleCamera(int times, std::chrono::microseconds gap);

    // The service started directly as the test account (set-user-id root, as installed).
    pid_t startService();
    // A signed client of the service as the test account, sending the requests in order over
    // one connection (see the service tests' client); its output goes to `output`.
    pid_t startClient(const std::vector<std::string>& requests,
                      const std::filesystem::path& output);
    // A helper program of the bundle, and the running process of an executable (0: none).
    std::filesystem::path helper(const std::string& name) const;
    static pid_t running(const std::filesystem::path& executable);
    // Whether the two processes hold the ends of one connected socket (by the port lister).
    bool sharesSocket(pid_t a, pid_t b) const;

    // Ends a process this world started and reaps it.
    static void stop(pid_t pid);
    // Reaps it; false when it still runs after the timeout.
    static bool waitForExit(pid_t pid, std::chrono::milliseconds timeout, int* status = nullptr);

    // What the notification server received so far.
    std::vector<ServerNotification> notifications() const;
    std::vector<std::uint32_t> closedByAgent() const;
    // The first Notify call matching, waiting up to the timeout.
    std::optional<ServerNotification> waitForNotification(
        const std::function<bool(const ServerNotification&)>& match,
        std::chrono::milliseconds timeout) const;
    bool waitForClose(std::uint32_t id, std::chrono::milliseconds timeout) const;
    // The user clicks a button ("action", "other") or the body ("default").
    bool invoke(std::uint32_t id, const std::string& action) const;

    // Clicks "yes" in the agent's always-allow window once it shows.
    bool confirmAlwaysAllow(std::chrono::milliseconds timeout) const;

    const TestAccount& user() const { return user_; }
    std::filesystem::path whitelistFile() const;
    std::filesystem::path cameraUserProgram() const;
    // The lines the agent logged, and the service's own log file.
    SyslogCapture& agentLog() { return *syslog_; }
    std::string serviceLog() const;
    // Everything worth seeing when a road fails.
    std::string diagnostics() const;

    // Resident memory of a process in kB; 0 when unreadable.
    static long residentKB(pid_t pid);

  private:
    bool setUp();
    bool buildBundle();
    bool startSession();
    pid_t spawn(bool asUser, const std::vector<std::string>& argv,
                const std::vector<std::string>& environment, const std::filesystem::path& log,
                int stdoutFd = -1);
    std::vector<std::string> userEnvironment() const;
    std::string runDriver(const std::vector<std::string>& args) const;

    std::string error_;
    std::unique_ptr<SyslogCapture> syslog_;
    std::unique_ptr<ConsoleSessionFixture> console_;
    TestAccount user_;
    std::filesystem::path runtime_;
    TempDir dir_;
    std::unique_ptr<MediaFixtureTree> media_;
    std::unique_ptr<SoundServer> sound_;
    std::filesystem::path bundle_;
    std::filesystem::path serviceExe_;
    std::filesystem::path client_;
    std::string display_;
    int micHold_ = -1;
    pid_t bus_ = -1, notifier_ = -1, xserver_ = -1, agent_ = -1;
    mutable std::vector<pid_t> started_;
};

// Skips the test outside the private namespace; fails when the world cannot be built.
#define SENTREL_REQUIRE_E2E_WORLD(world)                                               \
    do {                                                                               \
        if (!::sentrel::test::inPrivateNamespace())                                    \
            GTEST_SKIP() << "needs root in the test namespace";                        \
        ASSERT_TRUE((world).ok()) << (world).error() << "\n" << (world).diagnostics(); \
    } while (0)

}  // namespace sentrel::test
