#include "tests/e2e/E2EWorld.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "Platform/PropertyList.h"
#include "Platform/linux/SoundServerRegistry.h"
#include "SentrelXPC/UserClients.h"
#include "Shared/BuildSettings.h"
#include "tests/support/ProcStatus.h"
#include "tests/support/ReadLine.h"

namespace sentrel::test {

namespace fs = std::filesystem;
namespace plist = platform::plist;

namespace {

constexpr const char* kAccount = "sentrele2e";
const fs::path kHelperRelative = "Contents/MacOS/Sentrel Helper";
const fs::path kServiceRelative = "Contents/XPCServices/SentrelXPC.xpc/Contents/MacOS/SentrelXPC";

// Polls until the condition holds or the time is up. The check after the loop catches a condition
// that came true during the last sleep, and makes a zero timeout still test once. The condition
// may have side effects, since it is not called again after it returns true.
bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step = 50ms) {
    const auto end = E2EWorld::Clock::now() + timeout;
    while (E2EWorld::Clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(step);
    }
    return ready();
}

// Reads until end of file, which comes only when the last copy of the write end is closed. Callers
// therefore close their own write end first, or this would wait forever. A read error ends it too,
// with whatever arrived so far.
std::string readAll(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    return out;
}

// A file that is missing or cannot be read gives an empty string, so log texts can be fetched
// before the program has written anything.
std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string tail(const std::string& text, std::size_t bytes = 3000) {
    return text.size() > bytes ? "..." + text.substr(text.size() - bytes) : text;
}

// Compares the exe link of each numeric /proc entry with the path and returns the first match, or
// 0. A process whose link cannot be read is passed over. The match is on the full path, so a
// program copied into this test's own folder is not confused with another copy.
pid_t findByExecutable(const fs::path& exe, pid_t notPid) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (pid == notPid) continue;
        std::error_code linkError;
        fs::path target = fs::read_symlink(entry.path() / "exe", linkError);
        if (!linkError && target == exe) {
            // A zombie still has no exe link; a running process whose state is not Z.
            std::ifstream stat(entry.path() / "stat");
            // The command name stands in parentheses and may itself hold spaces or a ')', so the
            // state is looked up from the last one: in "812 (a) b) S 1" the last ')' is followed
            // by a space and then 'S'.
            std::string all;
            std::getline(stat, all);
            auto close = all.rfind(')');
            if (close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z')
                continue;
            return pid;
        }
    }
    return 0;
}

}  // namespace

// Nothing is mounted or created unless the namespace check passes, because the set-up covers
// system folders such as /run/user and adds an account.
E2EWorld::E2EWorld() {
    if (!inPrivateNamespace()) {
        error_ = "needs root in the test namespace";
        return;
    }
    // Some steps fail without a message, such as a pipe that cannot be made in startSession(), so
    // a general one is filled in.
    if (!setUp() && error_.empty()) error_ = "the test machine could not be set up";
}

// The agent starts the service itself, so its pid is not in started_ and has to be found by
// executable.
E2EWorld::~E2EWorld() {
    if (micHold_ >= 0) ::close(micHold_);
    // Every process of the test, the service the agent started included; the namespace ends
    // with the test program anyway.
    for (pid_t pid : {agent_, service()}) {
        if (pid > 0) ::kill(pid, SIGKILL);
    }
    // Newest first, so clients go before the servers they use. The waiting is a second loop, when
    // all have been signalled; a pid that was reaped earlier makes waitpid return at once.
    for (auto it = started_.rbegin(); it != started_.rend(); ++it) {
        if (*it > 0) ::kill(*it, SIGKILL);
    }
    for (pid_t pid : started_) {
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
}

// The order matters: the bundle's settings hold the sound server's pids and the fixture paths, and
// the session's environment needs the account, its runtime folder and the sound server. The tools
// are checked first, so a missing package is named instead of showing up later as a timeout.
bool E2EWorld::setUp() {
    for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/bin/python3", "/usr/bin/Xvfb",
                             "/usr/bin/xdotool", "/usr/bin/parecord"}) {
        if (!fs::exists(tool)) {
            error_ = std::string(tool) +
                     " is missing (packages: dbus, python3-dbusmock, xvfb, "
                     "xdotool, pulseaudio-utils)";
            return false;
        }
    }
    syslog_ = std::make_unique<SyslogCapture>();
    if (!syslog_->ok()) {
        error_ = syslog_->error();
        return false;
    }
    // Fresh mounts hide the machine's own sockets and runtime folders, so leftovers cannot be
    // taken for this test's. The X socket folder gets the usual sticky, world-writable mode of a
    // shared temporary folder. The chain stops at the first failure, so error_ describes that
    // mount.
    if (!mountTmpfs(settings::kSocketRoot, error_) || !mountTmpfs("/run/user", error_) ||
        !mountTmpfs("/tmp/.X11-unix", error_, "mode=1777"))
        return false;
    // Only the fixture is made here; the active user is set at the end of startSession(), once the
    // display number is known.
    console_ = std::make_unique<ConsoleSessionFixture>();
    if (!console_->ok()) {
        error_ = console_->error();
        return false;
    }
    auto account = createTestAccount(kAccount, error_);
    if (!account) return false;
    user_ = *account;
    // Made by root, then given to the account with mode 0700, as a session's runtime folder is
    // expected to be. The session bus, which runs as that account, creates its socket here.
    runtime_ = fs::path("/run/user") / std::to_string(user_.uid);
    fs::create_directories(runtime_);
    ::chown(runtime_.c_str(), user_.uid, user_.gid);
    ::chmod(runtime_.c_str(), 0700);
    // The user's Application Support folder, as the installer makes it.
    const fs::path support = user_.home / "Library/Application Support/Kestrova/Sentrel";
    fs::create_directories(support);
    // create_directories leaves the new folders owned by root. The walk goes upward from the
    // innermost one and stops before the home folder, so four folders change owner.
    for (fs::path p = support; p != user_.home; p = p.parent_path())
        ::chown(p.c_str(), user_.uid, user_.gid);
    // The account outlives one test when several run in one namespace.
    fs::remove(support / "whitelist.plist");

    ::chmod(dir_.path().c_str(), 0755);
    media_ = std::make_unique<MediaFixtureTree>(dir_ / "media");
    // Room for the stand-in's mapping, and readable by the stand-ins.
    ::truncate(media_->cameraNode.c_str(), 4096);
    ::chmod(media_->cameraNode.c_str(), 0666);

    sound_ = std::make_unique<SoundServer>();
    if (!sound_->running()) {
        error_ = "the sound server could not be started: " + sound_->error();
        return false;
    }
    // The stand-ins run as the test account and must reach the servers.
    ::chmod(sound_->runtimeDir().c_str(), 0755);
    ::chmod((sound_->runtimeDir() / "pulse").c_str(), 0755);
    // Connecting to a Unix socket needs write permission on the socket file, besides search
    // permission on the folders above it.
    for (const char* socket : {"pipewire-0", "pulse/native"})
        ::chmod((sound_->runtimeDir() / socket).c_str(), 0777);

    // The bundle comes first, and the session is not started at all if it could not be built.
    return buildBundle() && startSession();
}

// Each world works on its own copy, so settings can be written into it and its service can be
// recognised by path.
bool E2EWorld::buildBundle() {
    bundle_ = dir_ / "Sentrel Helper.app";
    std::error_code ec;
    fs::copy(SENTREL_E2E_AGENT_BUNDLE, bundle_, fs::copy_options::recursive, ec);
    if (ec) {
        error_ = "cannot copy the agent bundle: " + ec.message();
        return false;
    }
    serviceExe_ = bundle_ / kServiceRelative;
    // Replaces the bundle's service with the end-to-end build. It then becomes root's with the
    // set-user-ID and set-group-ID bits, so it gains root's rights even when the account runs it.
    // The owner is set before the mode because changing the owner clears those bits.
    fs::copy_file(SENTREL_E2E_SERVICE_EXE, serviceExe_, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        error_ = "cannot place the service: " + ec.message();
        return false;
    }
    ::chown(serviceExe_.c_str(), 0, 0);
    ::chmod(serviceExe_.c_str(), 06755);

    const fs::path serviceResources = serviceExe_.parent_path().parent_path() / "Resources";
    writeFile(serviceResources / "socket-root", std::string(settings::kSocketRoot) + "\n");
    // The keys must match the ones the end-to-end enumerator looks up, which reads a missing text
    // as empty and a missing number as 0. The two server pids are fixed at this moment, so the
    // sound server must already run and must not be restarted afterwards.
    plist::Dictionary enumerator = {
        {"portLister", (bundle_ / "Contents/Helpers/sentrel-portlister").string()},
        {"sampler", (bundle_ / "Contents/Helpers/sentrel-sampler").string()},
        {"captureNode", media_->cameraNode.string()},
        {"mediaServer", static_cast<std::int64_t>(sound_->mediaServer())},
        {"pulseServer", static_cast<std::int64_t>(sound_->pulseServer())},
        {"mediaGraph", (bundle_ / "Contents/Helpers/sentrel-mediagraph").string()},
        {"soundServerUid", static_cast<std::int64_t>(::getuid())},
        {"soundServerGid", static_cast<std::int64_t>(::getgid())},
        {"soundServerRuntime", sound_->runtimeDir().string()}};
    // Redirects the device lookups from the system's folders to the fixture tree, one root for
    // each kind of folder.
    plist::Dictionary roots = {{"sysfs", media_->settings.sysfs.string()},
                               {"procfs", media_->settings.procfs.string()},
                               {"asound", media_->settings.asound.string()},
                               {"dev", media_->settings.dev.string()},
                               {"udevData", media_->settings.udevData.string()}};
    if (!plist::writeFileAtomically(serviceResources / "e2e-enumerator.plist", enumerator) ||
        !plist::writeFileAtomically(bundle_ / "Contents/Resources/MediaRoots.plist", roots)) {
        error_ = "cannot write the bundle's settings";
        return false;
    }
    // The test account has to read both files, whatever mode the writer gave them.
    for (const fs::path& file : {serviceResources / "e2e-enumerator.plist",
                                 bundle_ / "Contents/Resources/MediaRoots.plist"})
        ::chmod(file.c_str(), 0644);
    return true;
}

// This is the whole environment, since spawn() passes on nothing of its own. The bus lives in the
// account's runtime folder but the sound sockets live in the sound server's, so the two sound
// variables name that folder explicitly. Needs sound_ to exist.
std::vector<std::string> E2EWorld::userEnvironment() const {
    return {"HOME=" + user_.home.string(),
            "USER=" + user_.name,
            "LOGNAME=" + user_.name,
            "PATH=/usr/bin:/bin",
            "LANG=C.UTF-8",
            "XDG_RUNTIME_DIR=" + runtime_.string(),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (runtime_ / "bus").string(),
            "PULSE_SERVER=unix:" + (sound_->runtimeDir() / "pulse/native").string(),
            "PIPEWIRE_RUNTIME_DIR=" + sound_->runtimeDir().string()};
}

// Starts the bus before the notification server, which must register on it. With --nofork the
// recorded pid is the bus daemon itself and not a parent that exits.
bool E2EWorld::startSession() {
    const auto env = userEnvironment();
    bus_ = spawn(true,
                 {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                  "--address=unix:path=" + (runtime_ / "bus").string()},
                 env, dir_ / "dbus.log");
    if (!waitUntil([&] { return fs::exists(runtime_ / "bus"); }, 5s)) {
        error_ = "the session bus did not start: " + fileText(dir_ / "dbus.log");
        return false;
    }
    notifier_ =
        spawn(true, {"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"},
              env, dir_ / "notifications.log");
    // The server counts as up once the driver can list its calls; until then runDriver() returns
    // text that begins with "ERROR". Each try starts a Python process, hence the longer step.
    if (!waitUntil([&] { return runDriver({"calls"}).rfind("ERROR", 0) != 0; }, 20s, 200ms)) {
        error_ = "the notification server did not come up: " + fileText(dir_ / "notifications.log");
        return false;
    }

    // Xvfb picks a free display and writes its number to descriptor 3, so no number has to be
    // guessed.
    int displayPipe[2];
    if (::pipe2(displayPipe, O_CLOEXEC) != 0) return false;
    // The write end is passed in spawn()'s negative form: descriptor 9 becomes -109, which spawn()
    // turns back into 9. With -ac, clients need no authorisation, and -noreset keeps the server
    // from resetting when its last client leaves.
    xserver_ = spawn(false,
                     {"/usr/bin/Xvfb", "-displayfd", "3", "-ac", "-nolisten", "tcp", "-noreset",
                      "-screen", "0", "1024x768x24"},
                     {"PATH=/usr/bin:/bin"}, dir_ / "xvfb.log", -displayPipe[1] - 100);
    ::close(displayPipe[1]);
    // Our write end is closed by now, so an Xvfb that dies early shows as end of file. A reply of
    // "0" becomes display ":0".
    auto number = readLine(displayPipe[0], 10s);
    ::close(displayPipe[0]);
    if (!number || number->empty()) {
        error_ = "Xvfb did not start: " + fileText(dir_ / "xvfb.log");
        return false;
    }
    display_ = ":" + *number;
    console_->setActiveUser(user_, "c1", "x11", display_);
    return true;
}

// Forks, wires the descriptors, optionally becomes the test account, and executes argv[0], which
// must be a full path because no PATH search is done. Returns the child's pid or a negative value
// if the fork failed. A failed exec is not reported here: the child ends with 127, or 126 if it
// could not change user.
pid_t E2EWorld::spawn(bool asUser, const std::vector<std::string>& argv,
                      const std::vector<std::string>& environment, const fs::path& log,
                      int stdoutFd) {
    // These arrays borrow the strings of argv and environment, which outlive them; both need a
    // closing null pointer. They are built before the fork, so the child has little left to do.
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const std::string logPath = log.string();
    const std::string name = user_.name;
    const uid_t uid = user_.uid;
    const gid_t gid = user_.gid;
    // A negative stdoutFd -100-n asks for descriptor n as descriptor 3 (Xvfb's -displayfd).
    const int extraFd = stdoutFd <= -100 ? -stdoutFd - 100 : -1;
    // Other negative values, down to -99, mean that standard output goes to the log along with
    // standard error.
    const int outFd = stdoutFd >= 0 ? stdoutFd : -1;
    pid_t pid = ::fork();
    if (pid != 0) {
        if (pid > 0) started_.push_back(pid);
        return pid;
    }
    ::setsid();
    int in = ::open("/dev/null", O_RDONLY);
    // Opened while still root, so the account needs no write access to the folder. Appending lets
    // repeated runs share one log and keeps the two output streams from overwriting each other.
    int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(in, 0);
    ::dup2(outFd >= 0 ? outFd : logFd, 1);
    ::dup2(logFd, 2);
    // Filled after 0, 1 and 2, because the null device or the log may themselves have been opened
    // as 3 and are already copied by then. Everything above the last wanted descriptor is closed
    // next, so the child holds no pipe end of another process that would delay its end of file.
    if (extraFd >= 0) ::dup2(extraFd, 3);
    ::syscall(SYS_close_range, extraFd >= 0 ? 4 : 3, ~0U, 0);
    // The user ID goes last: once it is dropped, the process may no longer change its groups.
    if (asUser) {
        if (::initgroups(name.c_str(), gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(126);
    }
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
}

// Runs the driver script as the account on its session bus and returns what it printed. Any
// failure puts "ERROR" in front, so callers test the beginning of the text.
std::string E2EWorld::runDriver(const std::vector<std::string>& args) const {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "ERROR pipe";
    std::vector<std::string> argv = {"/usr/bin/python3", SENTREL_E2E_DRIVER};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = const_cast<E2EWorld*>(this)->spawn(true, argv, userEnvironment(),
                                                   dir_ / "driver.log", out[1]);
    ::close(out[1]);
    // Output is drained before waiting; the other way round, a driver with more output than the
    // pipe holds would block and never exit.
    std::string text = readAll(out[0]);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The pid is reaped and the kernel may reuse it, so it leaves the list the destructor kills
    // from.
    auto& started = started_;
    started.erase(std::remove(started.begin(), started.end(), pid), started.end());
    const bool good = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return good ? text : "ERROR " + text;
}

// Returns once the service has appeared and the baseline has had time to be taken. The agent gets
// none of the session's bus or display variables. A false result sets no message of its own;
// diagnostics() holds the logs.
bool E2EWorld::startAgent() {
    // Started as root with root's few variables, as the installer starts it.
    agent_ = spawn(false, {(bundle_ / kHelperRelative).string()},
                   {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "LANG=C.UTF-8"},
                   dir_ / "agent.log");
    if (agent_ < 0) return false;
    // The monitor's start-up asks the service first; its answer starts the baseline loop.
    if (waitForService(0, 15s) == 0) return false;
    // The first idle baseline is taken right after; a camera user that connects before it
    // would be part of it.
    std::this_thread::sleep_for(1500ms);
    return true;
}

// Returns at once and leaves agent_ alone, so the first agent stays the one the world tracks. The
// caller waits for the end and reads the exit status. Arguments select the command-line mode, such
// as a program path and a device number for a removal.
pid_t E2EWorld::startAnotherAgent(const std::vector<std::string>& args, bool asUser) {
    std::vector<std::string> argv{(bundle_ / kHelperRelative).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> environment =
        asUser ? userEnvironment()
               : std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root",
                                          "LANG=C.UTF-8"};
    return spawn(asUser, argv, environment, dir_ / "another-agent.log");
}

pid_t E2EWorld::service() const {
    return findByExecutable(serviceExe_, 0);
}

// notPid skips a known instance: after killing service 812, passing 812 waits for its successor,
// and 0 skips none. Returns 0 when the time runs out.
pid_t E2EWorld::waitForService(pid_t notPid, std::chrono::milliseconds timeout) const {
    pid_t found = 0;
    waitUntil([&] { return (found = findByExecutable(serviceExe_, notPid)) != 0; }, timeout, 20ms);
    return found;
}

pid_t E2EWorld::startCameraUser(const CameraUserStart& how) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return -1;
    const fs::path program = how.program.empty() ? cameraUserProgram() : how.program;
    std::vector<std::string> argv = {program.string(),
                                     (sound_->runtimeDir() / "pipewire-0").string(),
                                     media_->cameraNode.string()};
    if (how.undumpable) argv.push_back("--undumpable");
    // spawn() runs argv[0] itself; the stand-in re-executes itself with the chosen argv[0].
    if (how.argv0) argv.insert(argv.begin() + 1, {"--argv0", *how.argv0});
    pid_t pid = spawn(true, argv, userEnvironment(), dir_ / "camera-user.log", out[1]);
    ::close(out[1]);
    auto line = readLine(out[0], 5s);
    ::close(out[0]);
    if (!line || *line != "ready") {
        stop(pid);
        error_ = "the camera user did not start: " + fileText(dir_ / "camera-user.log");
        return -1;
    }
    return pid;
}

// Records from the test source straight through PipeWire or through the pulse server. The returned
// pid is the recorder's in both cases, even where the stream is listed under the pulse server.
pid_t E2EWorld::startRecorder(bool native) {
    const std::vector<std::string> argv =
        native
            ? std::vector<std::string>{"/usr/bin/pw-record",
                                       std::string("--target=") + SoundServer::kSource, "/dev/null"}
            : std::vector<std::string>{"/usr/bin/parecord",
                                       std::string("--device=") + SoundServer::kSource, "--raw",
                                       "/dev/null"};
    pid_t pid = spawn(true, argv, userEnvironment(), dir_ / "recorder.log");
    if (pid < 0) return -1;
    platform::SoundServerRegistry registry(platform::SoundServerRegistry::forRuntimeFolder(
        ::getuid(), ::getgid(), sound_->runtimeDir(), helper("sentrel-mediagraph").string()));
    // A pulse client's stream runs on the pulse server's connection to the media server.
    const pid_t owner = native ? pid : sound_->pulseServer();
    // A started recorder is not yet a recording one, so this waits until the media graph lists an
    // input stream for the owner.
    if (!waitUntil([&] { return enumDomainUserClients(registry).count(owner) > 0; }, 5s)) {
        stop(pid);
        error_ = "the recorder's stream did not show: " + fileText(dir_ / "recorder.log");
        return -1;
    }
    // Its buffers follow the stream.
    std::this_thread::sleep_for(300ms);
    return pid;
}

// The node is opened before the status says RUNNING and closed after it says closed, so the status
// does not announce a stream ahead of its holder. micHold_ is -1 when nothing is held, which keeps
// repeated calls from opening a second descriptor.
void E2EWorld::setMicrophoneRunning(bool running) {
    if (running) {
        if (micHold_ < 0) micHold_ = ::open(media_->micNode.c_str(), O_RDONLY | O_CLOEXEC);
        MediaFixtureTree::writeAtomically(media_->micStatus, "state: RUNNING\nowner_pid   : 1\n");
    } else {
        MediaFixtureTree::writeAtomically(media_->micStatus, "closed\n");
        if (micHold_ >= 0) ::close(micHold_);
        micHold_ = -1;
    }
}

// This process itself opens the node. Each round sleeps twice, so 10 rounds with a 5 ms gap take
// at least 100 ms; a failed open keeps the same pace.
void E2EWorld::toggleCamera(int times, std::chrono::microseconds gap) {
    for (int i = 0; i < times; ++i) {
        int fd = ::open(media_->cameraNode.c_str(), O_RDONLY | O_CLOEXEC);
        std::this_thread::sleep_for(gap);
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_for(gap);
    }
}

// Runs the service without an agent, as the account and with an empty environment. It is ready
// when its socket, named after the user ID, exists under the socket root: for uid 1001 that is the
// entry "1001".
pid_t E2EWorld::startService() {
    pid_t pid = spawn(true, {serviceExe_.string()}, {}, dir_ / "service-output.log");
    if (pid < 0) return -1;
    const fs::path socket = fs::path(settings::kSocketRoot) / std::to_string(user_.uid);
    if (!waitUntil([&] { return fs::exists(socket); }, 10s)) {
        error_ = "the service did not listen: " + serviceLog();
        return -1;
    }
    return pid;
}

// The first call builds and signs the client's bundle, and later calls reuse it. Returns without
// waiting for the client, so the caller must wait before reading the output file.
pid_t E2EWorld::startClient(const std::vector<std::string>& requests, const fs::path& output) {
    if (client_.empty()) {
        // A client signed by the product's signer, in a bundle of its own.
        const fs::path macos = dir_ / "Writer.app/Contents/MacOS";
        fs::create_directories(macos);
        client_ = macos / "sentrel-test-client";
        fs::copy_file(SENTREL_E2E_TEST_CLIENT_EXE, client_, fs::copy_options::overwrite_existing);
        ::chmod(client_.c_str(), 0755);
        const fs::path signature =
            dir_ / "Writer.app/Contents/_CodeSignature/sentrel-test-client.p7s";
        fs::create_directories(signature.parent_path());
        pid_t signer = spawn(false,
                             {SENTREL_E2E_SIGNTOOL_EXE, SENTREL_E2E_SIGNING_CERT,
                              SENTREL_E2E_SIGNING_KEY, client_.string(), signature.string()},
                             {}, dir_ / "signtool.log");
        int status = 0;
        ::waitpid(signer, &status, 0);
        started_.erase(std::remove(started_.begin(), started_.end(), signer), started_.end());
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            error_ = "cannot sign the client: " + fileText(dir_ / "signtool.log");
            // client_ also marks that signing is done, so it is emptied for the next call to try
            // again.
            client_.clear();
            return -1;
        }
    }
    std::vector<std::string> argv = {client_.string(), settings::kSocketRoot,
                                     (dir_ / "Writer.app").string()};
    argv.insert(argv.end(), requests.begin(), requests.end());
    // Emptied on each call, so it holds only this run's answers. The client inherits the open
    // descriptor and needs no access to the path.
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t pid = spawn(true, argv, {}, dir_ / "client.log", out);
    ::close(out);
    return pid;
}

fs::path E2EWorld::helper(const std::string& name) const {
    return bundle_ / "Contents/Helpers" / name;
}

// Lists the sockets of a and looks for a Unix socket line that names b. The parentheses are part
// of the search, so "(12)" does not match 120 or 812.
bool E2EWorld::sharesSocket(pid_t a, pid_t b) const {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    pid_t pid = const_cast<E2EWorld*>(this)->spawn(
        false, {helper("sentrel-portlister").string(), "-p", std::to_string(a)}, {},
        dir_ / "portlister.log", out[1]);
    ::close(out[1]);
    const std::string listing = readAll(out[0]);
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    started_.erase(std::remove(started_.begin(), started_.end(), pid), started_.end());
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("unix ", 0) == 0 &&
            line.find("(" + std::to_string(b) + ")") != std::string::npos)
            return true;
    }
    return false;
}

pid_t E2EWorld::running(const fs::path& executable) {
    return findByExecutable(executable, 0);
}

// Asks politely, then kills after two seconds, and reaps the child either way. The guard matters
// because kill() takes 0 as the caller's own process group and -1 as every process it may signal.
void E2EWorld::stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!waitForExit(pid, 2s)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// Works only for children of this process; for a service the agent started, waitpid fails and the
// call runs into its timeout. It reaps the child, so a second call for the same pid returns false.
// On a timeout *status is 0, which looks like a clean exit, so check the result first.
bool E2EWorld::waitForExit(pid_t pid, std::chrono::milliseconds timeout, int* status) {
    int s = 0;
    bool gone = waitUntil([&] { return ::waitpid(pid, &s, WNOHANG) == pid; }, timeout, 10ms);
    if (status) *status = s;
    return gone;
}

// Rebuilds the notifications from the recorded Notify calls, oldest first. The record holds the
// arguments but not the returned ids, so those are counted along, which relies on the server
// numbering from 1.
std::vector<ServerNotification> E2EWorld::notifications() const {
    std::vector<ServerNotification> out;
    std::istringstream lines(runDriver({"calls"}));
    std::uint32_t next = 1;
    for (std::string line; std::getline(lines, line);) {
        // Parsing without exceptions lets lines that are not JSON, such as the driver's "ERROR"
        // text, be skipped.
        auto call = nlohmann::json::parse(line, nullptr, false);
        if (call.is_discarded() || call.value("method", "") != "Notify") continue;
        const auto& args = call["args"];
        if (!args.is_array() || args.size() < 6) continue;
        ServerNotification n;
        const std::uint32_t replaces = args[1].get<std::uint32_t>();
        // A replacement keeps its old id and uses up no number: calls replacing 0, 0, 1, 0 get the
        // ids 1, 2, 1, 3.
        n.id = replaces ? replaces : next++;
        n.summary = args[3].get<std::string>();
        n.body = args[4].get<std::string>();
        for (const auto& a : args[5]) n.actions.push_back(a.get<std::string>());
        if (args[2].is_string()) n.appIcon = args[2].get<std::string>();
        // The hints are optional, so a missing one leaves the field at its default.
        if (args.size() > 6 && args[6].is_object()) {
            const auto& hints = args[6];
            if (hints.contains("image-path") && hints["image-path"].is_string())
                n.imagePath = hints["image-path"].get<std::string>();
            if (hints.contains("urgency") && hints["urgency"].is_number_integer())
                n.urgency = hints["urgency"].get<int>();
        }
        n.time = call.value("time", std::int64_t{0});
        out.push_back(std::move(n));
    }
    return out;
}

std::vector<std::uint32_t> E2EWorld::closedByAgent() const {
    std::vector<std::uint32_t> out;
    std::istringstream lines(runDriver({"calls"}));
    for (std::string line; std::getline(lines, line);) {
        auto call = nlohmann::json::parse(line, nullptr, false);
        if (call.is_discarded() || call.value("method", "") != "CloseNotification") continue;
        out.push_back(call["args"][0].get<std::uint32_t>());
    }
    return out;
}

// Each try reads the full record again, so a notification from before the call matches too, and
// the oldest match wins. To wait for a repeat of the same alert, the condition must tell them
// apart, for instance by id or time.
std::optional<ServerNotification> E2EWorld::waitForNotification(
    const std::function<bool(const ServerNotification&)>& match,
    std::chrono::milliseconds timeout) const {
    std::optional<ServerNotification> found;
    waitUntil(
        [&] {
            for (const auto& n : notifications()) {
                if (match(n)) {
                    found = n;
                    return true;
                }
            }
            return false;
        },
        timeout, 100ms);
    return found;
}

// A close recorded before the call counts as well.
bool E2EWorld::waitForClose(std::uint32_t id, std::chrono::milliseconds timeout) const {
    return waitUntil(
        [&] {
            auto closed = closedByAgent();
            return std::find(closed.begin(), closed.end(), id) != closed.end();
        },
        timeout, 100ms);
}

// True means that the driver delivered the action, not that the agent has acted on it.
bool E2EWorld::invoke(std::uint32_t id, const std::string& action) const {
    return runDriver({"invoke", std::to_string(id), action}).rfind("ERROR", 0) != 0;
}

// Finds the confirmation window on the test display and clicks its "yes" button by position, so a
// change of the dialog's layout or margins needs new offsets here.
bool E2EWorld::confirmAlwaysAllow(std::chrono::milliseconds timeout) const {
    const std::vector<std::string> env = {"DISPLAY=" + display_, "PATH=/usr/bin:/bin"};
    auto run = [&](const std::vector<std::string>& argv) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return std::string();
        pid_t pid =
            const_cast<E2EWorld*>(this)->spawn(false, argv, env, dir_ / "xdotool.log", out[1]);
        ::close(out[1]);
        std::string text = readAll(out[0]);
        ::close(out[0]);
        ::waitpid(pid, nullptr, 0);
        auto& started = started_;
        started.erase(std::remove(started.begin(), started.end(), pid), started.end());
        return text;
    };
    std::string window;
    // The pattern is anchored to match the exact title. While no window is visible the search
    // prints nothing, the line stays empty and the polling goes on; with several, the first is
    // used.
    waitUntil(
        [&] {
            std::istringstream ids(
                run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Sentrel$"}));
            return static_cast<bool>(std::getline(ids, window)) && !window.empty();
        },
        timeout, 200ms);
    if (window.empty()) return false;
    // Let the window settle at its final size before aiming at its button.
    std::this_thread::sleep_for(500ms);
    int width = 0, height = 0;
    // The --shell form prints NAME=value lines, and 6 and 7 are the lengths of the two prefixes
    // cut off below.
    std::istringstream geometry(run({"/usr/bin/xdotool", "getwindowgeometry", "--shell", window}));
    for (std::string line; std::getline(geometry, line);) {
        if (line.rfind("WIDTH=", 0) == 0) width = std::stoi(line.substr(6));
        if (line.rfind("HEIGHT=", 0) == 0) height = std::stoi(line.substr(7));
    }
    // The click lands 50 pixels from the right edge and 32 from the bottom: in a window of 400 by
    // 200 that is (350, 168), counted from its top left corner.
    if (width <= 0 || height <= 0) return false;
    // "yes" is the last button of the bottom row, inside the window's 20-pixel margins.
    run({"/usr/bin/xdotool", "mousemove", "--window", window, std::to_string(width - 50),
         std::to_string(height - 32), "click", "1"});
    // Reports that the click was sent; whether the dialog took it shows in the allow-list or the
    // log.
    return true;
}

fs::path E2EWorld::whitelistFile() const {
    return user_.home / "Library/Application Support/Kestrova/Sentrel/whitelist.plist";
}

fs::path E2EWorld::cameraUserProgram() const {
    return SENTREL_E2E_CAMERA_USER_EXE;
}

fs::path E2EWorld::cameraUserCopy(const std::string& fileName) const {
    const fs::path copy = user_.home / fileName;
    std::error_code ec;
    fs::copy_file(cameraUserProgram(), copy, fs::copy_options::overwrite_existing, ec);
    if (ec || ::chown(copy.c_str(), user_.uid, user_.gid) != 0 || ::chmod(copy.c_str(), 0755) != 0)
        return {};
    return copy;
}

std::string E2EWorld::serviceLog() const {
    return fileText(serviceExe_.parent_path().parent_path() / "Resources/service.log");
}

// Works at any stage, also after a failed set-up: missing logs read as empty, and the driver runs
// only once the notification server was started, when its environment is complete. Logs are cut to
// their last 3000 bytes.
std::string E2EWorld::diagnostics() const {
    std::ostringstream out;
    out << "--- agent output\n" << tail(fileText(dir_ / "agent.log"));
    out << "\n--- service log\n" << tail(serviceLog());
    if (notifier_ > 0) {
        out << "\n--- notifications\n";
        for (const auto& n : notifications())
            out << n.id << " " << n.summary << " | " << n.body << "\n";
    }
    if (syslog_) {
        out << "\n--- system log\n";
        std::string lines;
        for (const auto& line : syslog_->lines()) lines += line + "\n";
        out << tail(lines);
    }
    return out.str();
}

long E2EWorld::residentKB(pid_t pid) {
    // "VmRSS:" has six characters; the number parser skips the blanks after it and stops before
    // the unit, so "VmRSS:   5120 kB" gives 5120. A process without that line gives 0.
    const std::string line = procStatusLine(pid, "VmRSS:");
    return line.empty() ? 0 : std::stol(line.substr(6));
}

}  // namespace sentrel::test
