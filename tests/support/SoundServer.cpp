/*
 * Brings up a private audio stack as child processes and tears it down again. The constructor
 * starts the bus, the media server, the session manager and the pulse server in that order,
 * waiting for a socket where one signals readiness; the first error_ set skips the remaining
 * starts. Servers are launched through start(), which gives them the private environment and a log
 * file in the runtime folder, and ended through stop(), which also reaps them.
 */
#include "tests/support/SoundServer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace sentrel::test {

namespace {

// Polls every 50 ms and asks once more after the deadline, so a condition met during the last
// sleep still counts and a limit of 0 still gets one check.
bool waitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ready();
}

}  // namespace

std::vector<std::string> SoundServer::environment() const {
    std::string dir = dir_.path().string();
    return {"XDG_RUNTIME_DIR=" + dir,
            "HOME=" + dir + "/home",
            "XDG_CONFIG_HOME=" + dir + "/home/.config",
            "XDG_STATE_HOME=" + dir + "/home/.local/state",
            "XDG_DATA_HOME=" + dir + "/home/.local/share",
            "PATH=/usr/bin:/bin",
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir + "/bus",
            "PULSE_SERVER=unix:" + dir + "/pulse/native",
            "PIPEWIRE_RUNTIME_DIR=" + dir,
            "LANG=C"};
}

pid_t SoundServer::start(const std::vector<std::string>& argv) const {
    std::vector<std::string> env = environment();
    // The pointers refer to the strings in argv and env, so both must live until posix_spawn
    // returns; each array ends with the null it requires.
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string log =
        (dir_.path() / (std::filesystem::path(argv[0]).filename().string() + ".log")).string();
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Standard error follows standard output into the log, so descriptor 1 must be opened first.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Descriptors the test runner left open would make every helper share them.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int SoundServer::run(const std::vector<std::string>& argv) const {
    pid_t pid = start(argv);
    if (pid < 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A program ended by a signal also yields -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void SoundServer::stop(pid_t pid) {
    // kill() with 0 or -1 would signal the whole process group or every process it may reach.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status;
    // Reaping is what shows the exit: a dead child stays a zombie, and its pid stays taken, until
    // waitpid collects it.
    bool gone = waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                        std::chrono::milliseconds(1000));
    if (!gone) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
}

SoundServer::SoundServer() {
    std::filesystem::create_directories(home() / ".config");
    ::chmod(dir_.path().c_str(), 0700);
    auto exists = [](const std::filesystem::path& p) {
        std::error_code ec;
        return std::filesystem::exists(p, ec);
    };
    // The session manager needs a session bus to link streams; a private one.
    bus_ = start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                  "--address=unix:path=" + (dir_ / "bus").string()});
    if (bus_ < 0 || !waitFor([&] { return exists(dir_ / "bus"); }, std::chrono::seconds(5)))
        error_ = "dbus-daemon did not start";
    if (error_.empty()) {
        pipewire_ = start({"/usr/bin/pipewire"});
        if (pipewire_ < 0 ||
            !waitFor([&] { return exists(dir_ / "pipewire-0"); }, std::chrono::seconds(5)))
            error_ = "pipewire did not start (see " + (dir_ / "pipewire.log").string() + ")";
    }
    if (error_.empty()) {
        wireplumber_ = start({"/usr/bin/wireplumber"});
        if (wireplumber_ < 0) error_ = "wireplumber did not start";
    }
    // The result can be ignored because a failure is also in error_.
    if (error_.empty()) startPulseServer();
    // Without the session manager nothing links a stream to the source.
    if (error_.empty() && ::waitpid(wireplumber_, nullptr, WNOHANG) != 0)
        error_ = "wireplumber stopped (see " + (dir_ / "wireplumber.log").string() + ")";
    if (!error_.empty()) {
        // Clients go before the servers they use; stop() skips those still at -1.
        for (pid_t pid : {pulse_, wireplumber_, pipewire_, bus_}) stop(pid);
        pulse_ = wireplumber_ = pipewire_ = bus_ = -1;
    }
}

void SoundServer::stopPulseServer() {
    stop(pulse_);
    pulse_ = -1;
    std::error_code ignored;
    // A socket file left behind would make the next startPulseServer() take the new server for
    // ready at once.
    std::filesystem::remove(dir_ / "pulse" / "native", ignored);
}

bool SoundServer::startPulseServer() {
    pulse_ = start({"/usr/bin/pipewire-pulse"});
    std::error_code ec;
    if (pulse_ < 0 ||
        !waitFor([&] { return std::filesystem::exists(dir_ / "pulse" / "native", ec); },
                 std::chrono::seconds(5))) {
        error_ = "pipewire-pulse did not start";
        return false;
    }
    // The null source lives in the pulse server.
    bool loaded = waitFor(
        [&] {
            // pactl can fail while the server is still coming up, so it is run again until it
            // exits with 0.
            return run({"/usr/bin/pactl", "load-module", "module-null-sink",
                        std::string("sink_name=") + kSource, "media.class=Audio/Source/Virtual"}) ==
                   0;
        },
        std::chrono::seconds(5));
    if (!loaded) error_ = "pactl could not load the null source";
    return loaded;
}

SoundServer::~SoundServer() {
    for (pid_t pid : {pulse_, wireplumber_, pipewire_, bus_}) stop(pid);
}

}  // namespace sentrel::test
