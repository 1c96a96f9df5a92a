// The agent executable's command line, run as the installer runs it: as root, with a console
// user (or nobody) on seat0 of a private mount namespace, and its system log read back.

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "Platform/PropertyList.h"
#include "Platform/Task.h"
#include "Platform/XPC.h"
#include "Shared/BuildSettings.h"
#include "tests/support/ConsoleSessionFixture.h"
#include "tests/support/ProcStatus.h"
#include "tests/support/ReadLine.h"
#include "tests/support/SyslogCapture.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
namespace plist = platform::plist;
using namespace std::chrono_literals;
using sentrel::test::ConsoleSessionFixture;
using sentrel::test::SyslogCapture;
using sentrel::test::TestAccount;

namespace {

const fs::path kAgent = SENTREL_AGENT_EXECUTABLE;
const fs::path kAgentBundle = SENTREL_AGENT_BUNDLE;

const std::vector<std::string> kOffscreen = {"PATH=/usr/bin:/bin", "QT_QPA_PLATFORM=offscreen"};

// The base variables and the sanitizers' settings of the test's own run.
std::vector<std::string> agentEnvironment(std::vector<std::string> env = kOffscreen) {
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    return env;
}

// Runs the agent to its end; the exit status as the parent sees it.
int runAgent(const std::vector<std::string>& args) {
    platform::SpawnOptions options;
    options.captureOutput = true;
    options.environment = agentEnvironment();
    auto result = platform::spawnProgram(kAgent.string(), args, options);
    EXPECT_TRUE(result.launched) << kAgent;
    EXPECT_TRUE(WIFEXITED(result.exitStatus)) << "status " << result.exitStatus;
    return WEXITSTATUS(result.exitStatus);
}

// A program of the test's, killed at the end of it.
class ChildProcess {
  public:
    explicit ChildProcess(const std::vector<std::string>& argv,
                          std::optional<std::vector<std::string>> environment = std::nullopt) {
        platform::SpawnOptions options;
        options.environment = std::move(environment);
        options.reap = false;
        pid_ = platform::spawnProgram(argv.at(0), {argv.begin() + 1, argv.end()}, options).pid;
        EXPECT_GT(pid_, 0) << argv.at(0);
    }
    ~ChildProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    pid_t pid() const { return pid_; }

  protected:
    pid_t pid_ = -1;
};

// A running agent, killed at the end of the test.
class RunningAgent : public ChildProcess {
  public:
    explicit RunningAgent(const std::vector<std::string>& args,
                          std::vector<std::string> environment = kOffscreen)
        : ChildProcess(withAgent(args), agentEnvironment(std::move(environment))) {}
    // True when it is still running after the wait.
    bool stillRunningAfter(std::chrono::milliseconds wait) {
        std::this_thread::sleep_for(wait);
        int status = 0;
        return ::waitpid(pid_, &status, WNOHANG) == 0;
    }

  private:
    static std::vector<std::string> withAgent(std::vector<std::string> args) {
        args.insert(args.begin(), kAgent.string());
        return args;
    }
};

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// True when some client has put a named window on the display.
bool hasNamedWindow(const std::string& display) {
    platform::SpawnOptions options;
    options.captureOutput = true;
    options.environment = std::vector<std::string>{"DISPLAY=" + display};
    auto result = platform::spawnProgram("/usr/bin/xdotool", {"search", "--name", "."}, options);
    return result.launched && !result.output.empty();
}

// What each thread of a process waits in, to tell a hang from a slow start.
std::string threadStates(pid_t pid) {
    std::string out;
    const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
        auto first = [](const fs::path& file) {
            std::ifstream in(file);
            std::string line;
            std::getline(in, line);
            return line;
        };
        out += task.path().filename().string() + " " + first(task.path() / "comm") +
               " wchan=" + first(task.path() / "wchan") +
               " syscall=" + first(task.path() / "syscall") + "\n";
    }
    return out.empty() ? "(no threads: the agent has ended)" : out;
}

std::vector<fs::path> autostartEntries(const fs::path& home) {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home / ".config" / "autostart", ec))
        if (entry.path().extension() == ".desktop") entries.push_back(entry.path());
    return entries;
}

fs::path preferencesFile(const TestAccount& account) {
    return account.home / "Library/Preferences/com.kestrova.Sentrel.plist";
}

// An earlier preferences file, made as the user would have made it.
void writeUsersPreferences(const TestAccount& user, const std::string& text) {
    const fs::path file = preferencesFile(user);
    sentrel::test::writeFile(file, text);
    for (fs::path p = file; p != user.home; p = p.parent_path())
        ASSERT_EQ(::chown(p.c_str(), user.uid, user.gid), 0) << p;
}

class AgentCommandLine : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!sentrel::test::inPrivateNamespace())
            GTEST_SKIP() << "needs root in the test namespace";
        ASSERT_TRUE(fs::exists(kAgent)) << kAgent;
        console_ = std::make_unique<ConsoleSessionFixture>();
        ASSERT_TRUE(console_->ok()) << console_->error();
        syslog_ = std::make_unique<SyslogCapture>();
        ASSERT_TRUE(syslog_->ok()) << syslog_->error();
        std::string error;
        auto account = sentrel::test::createTestAccount("sentreltest", error);
        ASSERT_TRUE(account) << error;
        user_ = *account;
        ASSERT_TRUE(sentrel::test::emptyHome(user_, error)) << error;
    }
    TestAccount user_;
    std::unique_ptr<ConsoleSessionFixture> console_;
    std::unique_ptr<SyslogCapture> syslog_;
};

}  // namespace

TEST_F(AgentCommandLine, SwitchesWithNobodyAtTheConsoleChangeNothingAndExitZero) {
    const auto& user = user_;
    // The account exists, but nobody is logged in.
    for (const char* which : {"-install", "-uninstall"}) {
        EXPECT_EQ(runAgent({which}), 0) << which;
        EXPECT_TRUE(syslog_->waitFor("ERROR: failed to determine logged-in user", 2s)) << which;
    }
    EXPECT_EQ(syslog_->count("failed to determine logged-in user"), 2);
    EXPECT_FALSE(fs::exists(user.home / "Library"));
    EXPECT_TRUE(autostartEntries(user.home).empty());
}

TEST_F(AgentCommandLine, InstallWritesTheUsersDefaultsAndOneLoginItemAsThatUser) {
    const auto& user = user_;
    console_->setActiveUser(user);
    // A fresh home first; then, as at a reinstall, an earlier file is replaced whole.
    ASSERT_EQ(runAgent({"-install"}), 0);
    ASSERT_TRUE(fs::exists(preferencesFile(user)));
    writeUsersPreferences(user,
                          plist::toXml(plist::Value(plist::Dictionary{{"disableInactive", true}})));

    ASSERT_EQ(runAgent({"-install"}), 0);

    struct stat st {};
    ASSERT_EQ(::stat(preferencesFile(user).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid);
    EXPECT_EQ(st.st_gid, user.gid);
    const std::string text = sentrel::test::readFile(preferencesFile(user));
    EXPECT_EQ(text.rfind("<?xml", 0), 0u) << text;
    auto prefs = plist::parse(text);
    ASSERT_TRUE(prefs && prefs->dictionary());
    const plist::Dictionary expected = {{"logActivity", true},
                                        {"startAtLogin", true},
                                        {"runHeadless", false},
                                        {"check4Updates", true}};
    EXPECT_EQ(*prefs->dictionary(), expected);

    auto entries = autostartEntries(user.home);
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_EQ(::stat(entries[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid);
    const std::string entry = sentrel::test::readFile(entries[0]);
    EXPECT_NE(entry.find("Sentrel%20Helper.app"), std::string::npos) << entry;

    // And "-uninstall" takes both away again.
    EXPECT_EQ(runAgent({"-uninstall"}), 0);
    EXPECT_FALSE(fs::exists(preferencesFile(user)));
    EXPECT_TRUE(autostartEntries(user.home).empty());
}

TEST_F(AgentCommandLine, InstallThatCannotWriteThePreferencesSaysSoAndLeavesTheOldFileWhole) {
    const auto& user = user_;
    console_->setActiveUser(user);
    const std::string earlier =
        plist::toXml(plist::Value(plist::Dictionary{{"disableInactive", true}}));
    writeUsersPreferences(user, earlier);
    // The user's own folder, which the user has made read-only.
    const fs::path folder = preferencesFile(user).parent_path();
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);

    EXPECT_EQ(runAgent({"-install"}), 0);
    const std::string line = "ERROR: failed to write preferences " + preferencesFile(user).string();
    ASSERT_TRUE(syslog_->waitFor(line, 2s));
    auto lines = syslog_->lines();
    auto logged = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(line) != std::string::npos;
    });
    ASSERT_NE(logged, lines.end());
    EXPECT_EQ(logged->substr(logged->size() - line.size()), line) << "nothing after the path";
    // Written atomically or not at all: never a torn or empty file.
    EXPECT_EQ(sentrel::test::readFile(preferencesFile(user)), earlier);
    ::chmod(folder.c_str(), 0755);
}

TEST_F(AgentCommandLine, UninstallWithoutALoginItemStillDeletesThePreferencesAndExits255) {
    const auto& user = user_;
    console_->setActiveUser(user);
    writeUsersPreferences(user, "<plist><dict/></plist>");

    EXPECT_EQ(runAgent({"-uninstall"}), 255);
    EXPECT_FALSE(fs::exists(preferencesFile(user)));
    EXPECT_TRUE(syslog_->waitFor("ERROR: failed to remove login item", 2s));
}

TEST_F(AgentCommandLine, SwitchesAreCaseSensitiveAndAnythingElseStartsTheAgent) {
    const auto& user = user_;  // nobody at the console
    for (const char* which : {"-INSTALL", "-Uninstall"}) {
        RunningAgent agent({which});
        EXPECT_TRUE(syslog_->waitFor("failed to determine logged-in user", 30s)) << which;
        // A one-shot switch would have ended by now; the agent keeps running idle.
        EXPECT_TRUE(agent.stillRunningAfter(500ms)) << which;
    }
    EXPECT_TRUE(autostartEntries(user.home).empty());
}

namespace {

// The session as a login makes it: the user's runtime folder with a bus in it, found by the
// agent from seat0 alone. Nothing is shared with other tests: the folders are private mounts.
class RootStart : public AgentCommandLine {
  protected:
    void SetUp() override {
        AgentCommandLine::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::string error;
        ASSERT_TRUE(sentrel::test::mountTmpfs(sentrel::settings::kSocketRoot, error)) << error;
        ASSERT_TRUE(sentrel::test::mountTmpfs("/run/user", error)) << error;
        runtime_ = fs::path("/run/user") / std::to_string(user_.uid);
        fs::create_directories(runtime_);
        ASSERT_EQ(::chown(runtime_.c_str(), user_.uid, user_.gid), 0);
        ASSERT_EQ(::chmod(runtime_.c_str(), 0700), 0);
        bus_ = asUser({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                       "--address=unix:path=" + (runtime_ / "bus").string()});
        ASSERT_TRUE(waitUntil([&] { return fs::exists(runtime_ / "bus"); }, 10s))
            << "the session bus did not start";
    }
    std::unique_ptr<ChildProcess> asUser(std::vector<std::string> argv,
                                         std::vector<std::string> environment = {}) {
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(user_.uid),
                                   "--regid=" + std::to_string(user_.gid), "--init-groups"});
        environment.push_back("PATH=/usr/bin:/bin");
        return std::make_unique<ChildProcess>(argv, environment);
    }
    // Started with no platform named: the agent must find the display itself. A sanitizer
    // build takes seconds to start on a loaded machine, and the service it asks for cannot
    // start here (it is no set-user-id program in the build).
    void expectRunningAsTheUser(RunningAgent& agent, const std::string& display) {
        EXPECT_TRUE(syslog_->waitFor("Sentrel starting", 90s))
            << display << "\n"
            << ::testing::PrintToString(syslog_->lines()) << "\n"
            << threadStates(agent.pid());
        EXPECT_TRUE(agent.stillRunningAfter(500ms));
        // (No camera, microphone or installed service here: their errors are expected.)
        EXPECT_EQ(syslog_->count("logged-in user"), 0)
            << ::testing::PrintToString(syslog_->lines());
        const std::string uid = std::to_string(user_.uid);
        EXPECT_EQ(sentrel::test::procStatusLine(agent.pid(), "Uid:"),
                  "Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid);
    }
    fs::path runtime_;
    std::unique_ptr<ChildProcess> bus_;
};

// True when the process has loaded the toolkit's platform plugin of that name.
bool usesPlatformPlugin(pid_t pid, const std::string& plugin) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("/platforms/libq" + plugin) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST_F(RootStart, BecomesTheConsoleUserOnTheSessionsDisplay) {
    std::string error;
    // A display of its own (only the display sockets' folder is a private mount, as /tmp
    // itself may hold the build).
    fs::create_directories("/tmp/.X11-unix");
    ASSERT_TRUE(sentrel::test::mountTmpfs("/tmp/.X11-unix", error, "mode=1777")) << error;
    int displayPipe[2];
    ASSERT_EQ(::pipe(displayPipe), 0);
    ChildProcess xvfb({"/usr/bin/Xvfb", "-displayfd", std::to_string(displayPipe[1]), "-screen",
                       "0", "640x480x24", "-nolisten", "tcp", "-noreset"});
    ::close(displayPipe[1]);
    const auto number = sentrel::test::readLine(displayPipe[0], 20s);
    ::close(displayPipe[0]);
    ASSERT_TRUE(number && !number->empty()) << "Xvfb did not start";
    const std::string display = ":" + *number;
    console_->setActiveUser(user_, "c1", "x11", display);

    RunningAgent agent({}, {"PATH=/usr/bin:/bin"});
    expectRunningAsTheUser(agent, display);
    // The display is the test's own: a window there is the agent's.
    EXPECT_TRUE(hasNamedWindow(display));
    EXPECT_EQ(syslog_->count("failed to reach the desktop's display"), 0);
}

TEST_F(RootStart, AWaylandSessionIsReachedThroughItsCompositor) {
    if (!fs::exists("/usr/bin/weston")) GTEST_SKIP() << "needs weston";
    // Such a session has no X display for seat0 to name, only the compositor's socket.
    auto compositor = asUser(
        {"/usr/bin/weston", "--backend=headless-backend.so", "--socket=wayland-0", "--idle-time=0"},
        {"XDG_RUNTIME_DIR=" + runtime_.string()});
    ASSERT_TRUE(waitUntil([&] { return fs::exists(runtime_ / "wayland-0"); }, 20s))
        << "weston did not start";
    console_->setActiveUser(user_, "c1", "wayland", std::nullopt);

    RunningAgent agent({}, {"PATH=/usr/bin:/bin"});
    expectRunningAsTheUser(agent, "wayland-0");
    EXPECT_TRUE(usesPlatformPlugin(agent.pid(), "wayland"));
    EXPECT_EQ(syslog_->count("failed to reach the desktop's display"), 0);
}

TEST_F(RootStart, ADisplayThatCannotBeReachedLeavesTheAgentRunningWithoutWindows) {
    // Seat0 names a display that nobody serves: the agent must not end over it.
    console_->setActiveUser(user_, "c1", "x11", ":4987");
    RunningAgent agent({}, {"PATH=/usr/bin:/bin"});
    expectRunningAsTheUser(agent, ":4987");
    EXPECT_TRUE(usesPlatformPlugin(agent.pid(), "offscreen"));
    EXPECT_EQ(syslog_->count("failed to reach the desktop's display"), 1);
}

namespace {

// Records the removals the agent asks for.
class RemovalRecorder : public sentrel::XPCProtocol {
  public:
    void initialize(std::function<void()> reply) override { reply(); }
    void heartBeat(std::function<void(bool)> reply) override { reply(true); }
    void getAudioProcs(std::function<void(sentrel::ProcessList)> reply) override { reply({}); }
    void getVideoProcs(bool, std::function<void(sentrel::ProcessList)> reply) override {
        reply({});
    }
    void updateVideoStatus(std::uint32_t, std::function<void()> reply) override { reply(); }
    void updateAudioStatus(std::uint32_t, std::function<void()> reply) override { reply(); }
    void whitelistProcess(const std::string&, std::int64_t,
                          std::function<void(bool)> reply) override {
        reply(true);
    }
    void unWhitelistProcess(const std::string& path, std::int64_t device,
                            std::function<void(bool)> reply) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            removals.emplace_back(path, device);
        }
        reply(false);
    }
    void killProcess(std::int32_t, std::function<void(bool)> reply) override { reply(true); }
    void exit() override {}

    std::mutex mutex;
    std::vector<std::pair<std::string, std::int64_t>> removals;
};

class AcceptAll : public platform::xpc::ListenerDelegate {
  public:
    explicit AcceptAll(std::shared_ptr<RemovalRecorder> object) : object_(std::move(object)) {}
    bool shouldAcceptNewConnection(platform::xpc::Listener&,
                                   const std::shared_ptr<platform::xpc::Connection>& c) override {
        c->setExportedObject(object_);
        c->resume();
        return true;
    }

  private:
    std::shared_ptr<RemovalRecorder> object_;
};

}  // namespace

TEST_F(AgentCommandLine, APathAndADeviceCodeAskTheServiceToRemoveTheEntry) {
    // The installed service's socket folder, private to this test.
    fs::create_directories(sentrel::settings::kSocketRoot);
    ASSERT_EQ(::mount("tmpfs", sentrel::settings::kSocketRoot, "tmpfs", 0, "mode=0755"), 0);
    platform::xpc::ListenError error{};
    auto listener = platform::xpc::Listener::create({sentrel::settings::kSocketRoot, 0, 0}, error);
    ASSERT_TRUE(listener);
    auto recorder = std::make_shared<RemovalRecorder>();
    listener->setDelegate(std::make_shared<AcceptAll>(recorder));
    listener->resume();

    // atoi: text that is no number is device 0; leading digits count.
    const std::vector<std::pair<std::string, std::int64_t>> cases = {
        {"camera", 0}, {"2", 2}, {"1x", 1}};
    for (const auto& [code, device] : cases) {
        RunningAgent agent({"/opt/app/bin/tool", code});
        // The service's "no" is logged, and the agent goes on running.
        EXPECT_TRUE(syslog_->waitFor("failed to remove /opt/app/bin/tool from whitelist", 10s));
        EXPECT_TRUE(agent.stillRunningAfter(200ms));
        std::lock_guard<std::mutex> lock(recorder->mutex);
        ASSERT_FALSE(recorder->removals.empty()) << code;
        EXPECT_EQ(recorder->removals.back(),
                  std::make_pair(std::string("/opt/app/bin/tool"), device))
            << code;
        recorder->removals.clear();
        syslog_->clear();  // the next case waits for its own line
    }
}
