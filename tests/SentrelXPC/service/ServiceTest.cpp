// The service as a real set-user-id process over its real socket, with real clients run as a
// throw-away account. Needs root (skipped otherwise): the service copy is made set-user-id
// root and the clients become the test account.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "Platform/Processes.h"
#include "Platform/PropertyList.h"
#include "tests/SentrelXPC/service/Harness.h"
#include "tests/support/TempDir.h"

namespace sentrel::test {
namespace {

namespace fs = std::filesystem;
namespace pl = platform::plist;
using namespace std::chrono_literals;

// Shared by the whole suite, so the account is made only once. Both stay null until SetUpTestSuite
// has run.
TempDir* gAccountFolder = nullptr;
std::optional<TestAccount>* gAccount = nullptr;

// Each test gets its own copy of the service inside a helper bundle, with its own socket folder
// and client bundles; only the account and its home are shared between tests. SetUp builds the
// bundle without starting anything. The service starts when a client or the test itself launches
// it, and TearDown finds it again by its executable path, which is unique to the test.
class Service : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        gAccountFolder = new TempDir();
        ::chmod(gAccountFolder->path().c_str(), 0755);
        // The optional stays empty when no account can be made, and each test's SetUp then skips.
        // The folder above was opened to others first, so that the account can reach its home
        // inside it.
        gAccount = new std::optional<TestAccount>(TestAccount::create(*gAccountFolder / "home"));
    }
    static void TearDownTestSuite() {
        // The account goes before the folder that holds its home.
        delete gAccount;
        delete gAccountFolder;
    }

    void SetUp() override {
        // The skip leaves SetUp at once, but TearDown still runs, with account null and sockets
        // empty. That is why TearDown tests both before using them.
        if (!*gAccount) GTEST_SKIP() << "needs root and useradd for a test account";
        account = &**gAccount;
        ::chmod(dir.path().c_str(), 0755);
        helper = dir / "Sentrel Helper.app";
        const fs::path service = helper / "Contents" / "XPCServices" / "SentrelXPC.xpc";
        fs::create_directories(service / "Contents" / "MacOS");
        fs::create_directories(service / "Contents" / "Resources");
        pl::writeFileAtomically(service / "Contents" / "Info.plist",
                                pl::Dictionary{{"CFBundleIdentifier", "com.kestrova.SentrelXPC"},
                                               {"CFBundleExecutable", "SentrelXPC"}});
        // The copy belongs to root because the test runs as root. With the set-user-id bit in
        // 04755, the account can start it and it still gets root's effective uid.
        serviceExe = service / "Contents" / "MacOS" / "SentrelXPC";
        fs::copy_file(SENTREL_TEST_SERVICE_EXE, serviceExe);
        ::chmod(serviceExe.c_str(), 04755);
        fs::copy_file(trustedAnchor(), service / "Contents" / "Resources" / "anchor.pem");
        fs::create_directories(helper / "Contents" / "Helpers");
        fs::copy_file(SENTREL_SIGNCHECK_EXE, helper / "Contents" / "Helpers" / "sentrel-signcheck");
        resources = service / "Contents" / "Resources";
        // A short folder for the sockets, whatever the temporary folder's name.
        char pattern[] = "/tmp/sx-XXXXXX";
        // A Unix socket address has room for only about a hundred characters of path. mkdtemp
        // writes the chosen name back into pattern, which is then opened so that the account can
        // pass through it.
        ASSERT_TRUE(::mkdtemp(pattern));
        ::chmod(pattern, 0755);
        // Only the name is chosen here; the folder is not created. The service copy learns it from
        // the socket-root file, and the clients get it as an argument.
        sockets = fs::path(pattern) / "run";
        writeFile(resources / "socket-root", sockets.string() + "\n");
        // The allow-list folder exists; the service never makes it.
        listFolder = account->home() / "Library/Application Support/Kestrova/Sentrel";
        fs::create_directories(listFolder);
        // create_directories ran as root, so the new folders belong to root. The loop climbs from
        // the list folder to the home itself, giving each one to the account, and stops at the
        // home's parent.
        for (fs::path p = listFolder; p != account->home().parent_path(); p = p.parent_path()) {
            ::chown(p.c_str(), account->uid(), account->gid());
        }
    }

    void TearDown() override {
        // The service outlives the client that started it, so it has to be stopped here or it
        // would keep running after its bundle is deleted.
        for (pid_t pid : processesRunning(serviceExe)) ::kill(pid, SIGKILL);
        // Collects children no test waited for, such as a directly started service or a tracer. It
        // ends when none is ready (0) or none is left (-1).
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        std::error_code ec;
        // The home is shared by the suite, so an allow-list left here would be seen by the next
        // test. With an error code given, a missing folder does not throw.
        fs::remove_all(account ? account->home() / "Library" : fs::path(), ec);
        if (!sockets.empty()) fs::remove_all(sockets.parent_path(), ec);
    }

    // Builds the bundle for an identity on first use and reuses it afterwards. The returned
    // reference stays valid because a std::map does not move its entries when others are added. An
    // empty identity gives an unsigned client.
    const fs::path& clientFor(const std::string& identity) {
        auto& exe = clients[identity];
        if (exe.empty()) {
            exe = makeAppBundle(dir.path(), "Client-" + (identity.empty() ? "unsigned" : identity),
                                SENTREL_TEST_CLIENT_EXE, identity);
        }
        return exe;
    }

    // Runs the test client as the account with these requests; its printed lines.
    std::vector<std::string> client(const std::string& identity,
                                    const std::vector<std::string>& requests,
                                    const std::vector<std::string>& env = {}) {
        // The client is told the socket folder and the helper bundle first, then the requests in
        // order. runAs returns only when the client has ended, so the lines are complete.
        std::vector<std::string> argv{clientFor(identity).string(), sockets.string(),
                                      helper.string()};
        argv.insert(argv.end(), requests.begin(), requests.end());
        auto r = runAs(account->uid(), account->gid(), argv, env);
        std::vector<std::string> lines;
        std::istringstream in(r.output);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::future<std::vector<std::string>> clientAsync(const std::string& identity,
                                                      std::vector<std::string> requests) {
        clientFor(identity);  // made before the threads race
        // [=] copies the identity even though it is a reference parameter, so the thread does not
        // depend on the caller's temporary. The fixture itself is used through this, so the future
        // must finish before the test ends.
        return std::async(std::launch::async, [=, this] { return client(identity, requests); });
    }

    // Drops the four characters in front of the pid on the client's first line. No lines give an
    // empty string, so a comparison fails instead of the test crashing.
    static std::string pidOf(const std::vector<std::string>& lines) {
        return lines.empty() ? "" : lines[0].substr(4);
    }
    // A log that was never created reads as empty, so comparing with "" means that nothing was
    // logged, whether or not the file exists.
    std::string serviceLog() {
        std::error_code ec;
        return fs::exists(resources / "service.log", ec) ? readFile(resources / "service.log") : "";
    }

    TempDir dir;
    const TestAccount* account = nullptr;
    fs::path helper, serviceExe, resources, listFolder, sockets;
    // Executable path by identity, filled by clientFor.
    std::map<std::string, fs::path> clients;
};

// The test enumerator answers a non-polling query with the pid it was given, so seeing the
// client's own pid in the reply shows that the service passed on the right peer. The client has
// ended by the time the process and socket are examined, which also shows that the service stays.
TEST_F(Service, StartsOnDemandAndRecordsTheAcceptedClient) {
    auto lines = client("expected", {"getVideoProcs", "0"});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "getVideoProcs: (" + pidOf(lines) + ")");
    auto running = processesRunning(serviceExe);
    ASSERT_EQ(running.size(), 1u);
    // Set-user-id: root's power, the account's real identity.
    EXPECT_EQ(platform::proc::effectiveUid(running[0]), 0u);
    const auto socket = sockets / std::to_string(account->uid());
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a socket would fail the next check. The
    // socket is named after the account's uid, belongs to it and has mode 0600, which keeps other
    // ordinary users from connecting.
    ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_uid, account->uid());
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(serviceLog(), "");
}

// Both clients may find no service and try to start one. Both must be answered, and one process
// must remain.
TEST_F(Service, TwoClientsStartingAtOnceStartOneService) {
    auto a = clientAsync("expected", {"heartBeat"});
    auto b = clientAsync("expected", {"heartBeat"});
    EXPECT_EQ(a.get().back(), "heartBeat: YES");
    EXPECT_EQ(b.get().back(), "heartBeat: YES");
    EXPECT_EQ(processesRunning(serviceExe).size(), 1u);
}

TEST_F(Service, RefusesUnvettedClientsBeforeAnyRequestAndSilently) {
    // The first client stays connected; refused clients must not change what it sees.
    auto first =
        clientAsync("expected", {"getVideoProcs", "0", "sleep", "4000", "getVideoProcs", "0"});
    // Gives the first client time to connect and get its first answer. It then sleeps 4 s with the
    // connection open, while the refused clients come and go.
    std::this_thread::sleep_for(1500ms);

    const fs::path preload = dir / "preload.so";
    fs::copy_file(SENTREL_TEST_PRELOAD_LIB, preload);
    ::chmod(preload.c_str(), 0666);
    struct Case {
        const char* name;
        std::string identity;
        std::vector<std::string> env;
    } cases[] = {
        {"unsigned", "", {}},
        {"other name", "other", {}},
        {"other identifier in parentheses", "paren", {}},
        {"untrusted anchor", "stranger", {}},
        {"signed but preloaded",
         "expected",
         // (the sanitizers' runtime would otherwise refuse the preload itself)
         {"LD_PRELOAD=" + preload.string(), "ASAN_OPTIONS=verify_asan_link_order=0"}},
    };
    for (const auto& c : cases) {
        auto lines =
            client(c.identity, {"whitelist", "/usr/bin/evil", "2", "getVideoProcs", "0"}, c.env);
        // Three lines are the pid and one result for each request. Both requests go unanswered in
        // every case, so a client learns nothing about why it was turned away.
        ASSERT_EQ(lines.size(), 3u) << c.name;
        EXPECT_EQ(lines[1], "whitelist: no reply") << c.name;
        EXPECT_EQ(lines[2], "getVideoProcs: no reply") << c.name;
    }
    // Shows that the request had no effect, which a missing reply alone would not prove.
    EXPECT_FALSE(fs::exists(listFolder / "whitelist.plist"));
    auto lines = first.get();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "getVideoProcs: (" + pidOf(lines) + ")");
    EXPECT_EQ(serviceLog(), "");
}

// Each connection's queries leave out its own vetted peer, whoever connected since.
TEST_F(Service, EachConnectionLeavesOutItsOwnPeer) {
    // The first client asks, sleeps 3 s and asks again on the same connection, and the second one
    // connects in between. If the service kept one current client for all connections, the first
    // client's second answer would hold the second client's pid.
    auto first =
        clientAsync("expected", {"getVideoProcs", "0", "sleep", "3000", "getVideoProcs", "0"});
    std::this_thread::sleep_for(1500ms);
    auto second = client("expected", {"getVideoProcs", "0"});
    auto lines = first.get();
    ASSERT_EQ(lines.size(), 3u);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(lines[1], "getVideoProcs: (" + pidOf(lines) + ")");
    EXPECT_EQ(lines[2], "getVideoProcs: (" + pidOf(lines) + ")");
    EXPECT_EQ(second[1], "getVideoProcs: (" + pidOf(second) + ")");
}

TEST_F(Service, AnswersEveryRequest) {
    // A child that has exited and been waited for leaves a pid with no process behind it, which
    // the kill request below needs.
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    pid_t victim = ::fork();
    if (victim == 0) {
        ::pause();
        ::_exit(0);
    }
    // Only what the service named to this client may be killed.
    writeFile(resources / "named-pids", std::to_string(victim) + "\n");
    // The order matters: the non-polling getVideoProcs names the victim to this client, so it has
    // to come before the kill of the victim. The sleep prints no line. To kill(2), 0 and negative
    // numbers mean process groups, so the service has to turn down 0 and -5 itself.
    auto lines = client("expected", {"initialize",
                                     "initialize",
                                     "sleep",
                                     "300",
                                     "getAudioProcs",
                                     "updateVideoStatus",
                                     "1",
                                     "updateAudioStatus",
                                     "256",
                                     "getAudioProcs",
                                     "updateVideoStatus",
                                     "256",
                                     "updateAudioStatus",
                                     "1",
                                     "getAudioProcs",
                                     "getVideoProcs",
                                     "1",
                                     "getVideoProcs",
                                     "0",
                                     "heartBeat",
                                     "kill",
                                     "0",
                                     "kill",
                                     "-5",
                                     "kill",
                                     std::to_string(gone),
                                     "kill",
                                     std::to_string(victim)});
    // The victim is the test's own child, so its wait status shows that SIGKILL ended it, whatever
    // the reply said.
    int status = 0;
    EXPECT_EQ(::waitpid(victim, &status, 0), victim);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_FALSE(lines.empty());
    // In (2 1 0) the numbers are loop starts, video and audio. The first round sends video 1 and
    // audio 256, the second swaps them and gives (2 0 1), so both calls are shown to cut the value
    // and to reach the right flag.
    const std::vector<std::string> expected{
        "initialize: done",
        "initialize: done",
        "getAudioProcs: (2 0 0)",  // both requests reached the enumerator's loop
        "updateVideoStatus: done",
        "updateAudioStatus: done",
        "getAudioProcs: (2 1 0)",  // 256: only the lowest 8 bits count
        "updateVideoStatus: done",
        "updateAudioStatus: done",
        "getAudioProcs: (2 0 1)",
        "getVideoProcs: none",
        "getVideoProcs: (" + pidOf(lines) + " " + std::to_string(victim) + ")",
        "heartBeat: YES",
        "kill: NO",
        "kill: NO",
        "kill: NO",
        "kill: YES",
    };
    // The first line is left out because the pid differs on every run.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), expected);
    const std::string log = serviceLog();
    // 3 is ESRCH, no such process. This pid was never named to the client, yet the log must report
    // a failed kill and not a refusal.
    EXPECT_NE(log.find(" ERROR: XPC: failed to kill " + std::to_string(gone) + ", with 3"),
              std::string::npos)
        << log;
    // A pid of 0 is turned down without a log line.
    EXPECT_EQ(log.find("failed to kill 0"), std::string::npos);
}

// Root's SIGKILL reaches only a process the service named to the asking client: not one it
// never named, nor one it named to another client. The victims are root's own processes.
TEST_F(Service, KillsOnlyWhatItNamedToThatClient) {
    // Starts a child that waits until a signal ends it. Being the test's own children, the victims
    // can be checked and collected with waitpid.
    auto rootProcess = [] {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::pause();
            ::_exit(0);
        }
        return pid;
    };
    const pid_t named = rootProcess(), unnamed = rootProcess(), namedToAnother = rootProcess();
    writeFile(resources / "named-pids", std::to_string(namedToAnother) + "\n");
    // The enumerator reads named-pids again at each query, so this client is told of
    // namedToAnother, and after the rewrite below the next client is told only of named.
    auto other = client("expected", {"getVideoProcs", "0"});
    ASSERT_EQ(other.size(), 2u);
    writeFile(resources / "named-pids", std::to_string(named) + "\n");
    auto lines =
        client("expected", {"kill", std::to_string(named), "getVideoProcs", "0", "kill",
                            std::to_string(unnamed), "kill", std::to_string(namedToAnother), "kill",
                            std::to_string(named)});
    // The lines are the pid, the early kill of named, the query, then the kills of unnamed,
    // namedToAnother and named. The same pid is refused at index 1 and killed at index 5, and only
    // the query in between makes the difference.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[1], "kill: NO");  // not yet named
    EXPECT_EQ(lines[3], "kill: NO");
    EXPECT_EQ(lines[4], "kill: NO");
    EXPECT_EQ(lines[5], "kill: YES");
    int status = 0;
    EXPECT_EQ(::waitpid(named, &status, 0), named);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    for (const pid_t alive : {unnamed, namedToAnother}) {
        // With WNOHANG, 0 means the child exists and has not ended. The test then kills and
        // collects it itself.
        EXPECT_EQ(::waitpid(alive, &status, WNOHANG), 0) << alive;
        ::kill(alive, SIGKILL);
        ::waitpid(alive, nullptr, 0);
    }
    const std::string log = serviceLog();
    // named is in this list because of its first kill request, which came before the query.
    for (const pid_t refused : {named, unnamed, namedToAnother}) {
        EXPECT_NE(log.find(" ERROR: XPC: refused to kill " + std::to_string(refused) +
                           " (not named to this client)"),
                  std::string::npos)
            << log;
    }
}

TEST_F(Service, ExitEndsTheProcessWhileAnotherConnectionWaits) {
    auto waiting = clientAsync("expected", {"heartBeat"});
    // The heartbeat has to be still unanswered when the exit request arrives a second later;
    // ending the process then drops its connection without a reply.
    std::this_thread::sleep_for(1000ms);
    auto lines = client("expected", {"exit"});
    EXPECT_EQ(lines.back(), "exit: sent");
    EXPECT_EQ(waiting.get().back(), "heartBeat: no reply");
    // "exit: sent" says only that the request went out, so the process gets up to 2 s (100 times
    // 20 ms) to disappear.
    for (int i = 0; i < 100 && !processesRunning(serviceExe).empty(); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(processesRunning(serviceExe).empty());
}

TEST_F(Service, MalformedFramesCloseOnlyTheirConnection) {
    // One client run sends all four bad frames, and the closing heartbeat shows that the service
    // still answers afterwards. Seven lines are the pid, the query, four raw results and the
    // heartbeat.
    auto lines = client("expected", {"getVideoProcs", "0", "raw", "oversize", "raw", "undecodable",
                                     "raw", "unknown", "raw", "wrongclass", "heartBeat"});
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[2], "raw oversize: closed");
    EXPECT_EQ(lines[3], "raw undecodable: closed");
    EXPECT_EQ(lines[4], "raw unknown: closed");
    EXPECT_EQ(lines[5], "raw wrongclass: closed");
    EXPECT_EQ(lines[6], "heartBeat: YES");
}

TEST_F(Service, WritesTheAllowListOfItsRealUserWhateverHomeSays) {
    // Stands in for a home folder that the environment claims. It has the full list folder, so a
    // service that believed HOME could write there and be noticed.
    TempDir elsewhere;
    const fs::path decoy = elsewhere / "Library/Application Support/Kestrova/Sentrel";
    fs::create_directories(decoy);
    // Started directly with a misleading environment, not through a client.
    startAs(account->uid(), account->gid(), {serviceExe.string()},
            {"HOME=" + elsewhere.path().string(), "USER=root"});
    const auto socket = sockets / std::to_string(account->uid());
    // Waits up to 5 s for the socket. If the client ran earlier it could start a service of its
    // own, with a different environment, and the test would prove nothing.
    for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(10ms);
    auto lines = client("expected",
                        {"whitelist", "/usr/bin/app", "2", "whitelist", "/usr/bin/app", "1",
                         "unwhitelist", "/usr/bin/app", "1", "unwhitelist", "/usr/bin/other", "2"});
    // The path is added for device 2 and then for 1, and removing 1 leaves the entry for 2. The
    // other path was never added, so its removal answers NO.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], "whitelist: YES");
    EXPECT_EQ(lines[2], "whitelist: YES");
    EXPECT_EQ(lines[3], "unwhitelist: YES");
    EXPECT_EQ(lines[4], "unwhitelist: NO");
    EXPECT_FALSE(fs::exists(decoy / "whitelist.plist"));
    const fs::path file = listFolder / "whitelist.plist";
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    // The mask 07777 also covers the set-id and sticky bits, so those must be clear. The file
    // belongs to root, and others may only read it.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(pl::readFile(file),
              pl::Value(pl::Array{pl::Dictionary{{"processPath", "/usr/bin/app"}, {"device", 2}}}));
}

// Rewrites the first bytes of the process's executable text with the same bytes, through
// /proc/<pid>/mem, as root: the page becomes a private copy.
bool touchText(pid_t pid) {
    const std::string exe = platform::proc::executablePath(pid).value_or("");
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        // A maps line begins like "5581a000-5581f000 r-xp". The third permission letter picks
        // executable mappings, and stoull with base 16 stops at the dash, giving the start
        // address.
        std::istringstream fields(line);
        std::string range, perms;
        fields >> range >> perms;
        if (perms.size() < 3 || perms[2] != 'x' || line.find(exe) == std::string::npos) continue;
        const off_t start = static_cast<off_t>(std::stoull(range, nullptr, 16));
        const std::string memPath = "/proc/" + std::to_string(pid) + "/mem";
        const int mem = ::open(memPath.c_str(), O_RDWR | O_CLOEXEC);
        char bytes[16];
        // Writing through /proc/<pid>/mem works on pages that are mapped read-only. The content
        // stays the same, so only the page's state tells that it was touched. A failed open or a
        // short read or write gives false.
        const bool done = mem >= 0 && ::pread(mem, bytes, sizeof bytes, start) == 16 &&
                          ::pwrite(mem, bytes, sizeof bytes, start) == 16;
        if (mem >= 0) ::close(mem);
        return done;
    }
    return false;
}

// A process that traces `pid` for a while, as root, and then leaves it.
pid_t traceFor(pid_t pid, std::chrono::milliseconds time) {
    pid_t tracer = ::fork();
    if (tracer == 0) {
        // PTRACE_SEIZE attaches without stopping the process, so the client keeps its timing. The
        // kernel detaches when the tracer exits. TearDown collects the tracer, as the callers do
        // not wait for it.
        if (::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) ::_exit(1);
        std::this_thread::sleep_for(time);
        ::_exit(0);
    }
    return tracer;
}

// Polls for up to 5 s and returns the first match, so just one process should be running that
// executable. -1 means none appeared.
pid_t waitForProcess(const fs::path& executable) {
    for (int i = 0; i < 500; ++i) {
        auto running = processesRunning(executable);
        if (!running.empty()) return running[0];
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

TEST_F(Service, RefusesASignedClientPreloadedFromAMemoryFileOrTracedFromItsStart) {
    const fs::path preload = dir / "preload.so";
    fs::copy_file(SENTREL_TEST_PRELOAD_LIB, preload);
    ::chmod(preload.c_str(), 0644);
    const fs::path exe = clientFor("expected");
    for (const std::string mode : {"memfd", "traced"}) {
        // The tool takes the library in its socket position; "-" and "0" only fill the report and
        // victim positions, which these modes do not use. Everything from the executable on
        // becomes the client's own command line.
        auto r = runAs(account->uid(), account->gid(),
                       {SENTREL_TEST_HANDOFF_EXE, mode, preload.string(), "-", "0", exe.string(),
                        sockets.string(), helper.string(), "whitelist", "/usr/bin/evil", "2",
                        "getVideoProcs", "0"},
                       {"ASAN_OPTIONS=verify_asan_link_order=0"});
        // The client's pid line comes first and varies, so the two results are searched for as one
        // block, which also fixes their order.
        EXPECT_NE(r.output.find("whitelist: no reply\ngetVideoProcs: no reply\n"),
                  std::string::npos)
            << mode << ": " << r.output;
    }
    EXPECT_FALSE(fs::exists(listFolder / "whitelist.plist"));
    // The same client, untouched, is served.
    auto lines = client("expected", {"getVideoProcs", "0"});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "getVideoProcs: (" + pidOf(lines) + ")");
    EXPECT_EQ(serviceLog(), "");
}

TEST_F(Service, ChecksTheClientsCodeAndTracerAgainBeforeEachRequest) {
    const fs::path exe = clientFor("expected");
    const std::vector<std::string> evil{"whitelist", "/usr/bin/evil", "2"};
    // The first case acts before the client connects, the other two between its first answer and
    // its next request. In those, the answered query proves that the client had passed vetting, so
    // the refusal has to come from a later check.
    struct Case {
        const char* name;
        std::vector<std::string> requests;
        std::function<void(pid_t)> act;
        std::vector<std::string> expected;  // after the pid line; "self" stands for its pid
    } cases[] = {
        {"text changed before it connects",
         {"wait", "1500", "whitelist", "/usr/bin/evil", "2", "getVideoProcs", "0"},
         [](pid_t pid) { EXPECT_TRUE(touchText(pid)); },
         {"whitelist: no reply", "getVideoProcs: no reply"}},
        {"text changed after vetting",
         {"getVideoProcs", "0", "sleep", "1500", "whitelist", "/usr/bin/evil", "2"},
         [](pid_t pid) { EXPECT_TRUE(touchText(pid)); },
         {"getVideoProcs: self", "whitelist: no reply"}},
        {"tracer attached after vetting",
         {"getVideoProcs", "0", "sleep", "1500", "whitelist", "/usr/bin/evil", "2"},
         [](pid_t pid) { traceFor(pid, 3000ms); },
         {"getVideoProcs: self", "whitelist: no reply"}},
    };
    for (const auto& c : cases) {
        auto lines = clientAsync("expected", c.requests);
        // The previous case's client has ended, since its result was fetched, so the process found
        // here belongs to this case.
        const pid_t pid = waitForProcess(exe);
        ASSERT_GT(pid, 0) << c.name;
        // 700 ms falls inside the 1500 ms pause of each case. The tracer stays for 3000 ms, so it
        // is still attached when the request goes out at about 1500 ms.
        std::this_thread::sleep_for(700ms);
        c.act(pid);
        auto out = lines.get();
        ASSERT_EQ(out.size(), c.expected.size() + 1) << c.name;
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            std::string want = c.expected[i];
            // For a client with pid 4312, "getVideoProcs: self" becomes "getVideoProcs: (4312)".
            if (auto at = want.find("self"); at != std::string::npos)
                want.replace(at, 4, "(" + pidOf(out) + ")");
            EXPECT_EQ(out[i + 1], want) << c.name;
        }
    }
    EXPECT_FALSE(fs::exists(listFolder / "whitelist.plist"));
    EXPECT_EQ(serviceLog(), "");
}

// The process that connected executes the genuine signed program while another process holds
// the socket and sends the requests (fork, SCM_RIGHTS), or the requests were written before
// the execution. The service is stopped throughout each hand-off, so it vets only afterwards,
// and finds the signed program: it must still serve none of those bytes.
TEST_F(Service, ServesNoHandOffOfAVettedConnectionEvenWithTheServiceStopped) {
    client("expected", {"getVideoProcs", "1"});  // starts the service
    auto running = processesRunning(serviceExe);
    ASSERT_EQ(running.size(), 1u);
    const pid_t service = running[0];
    // A program that carries the expected signature but never uses the socket, so whatever arrives
    // on the connection comes from another process or from before the execution.
    const fs::path sleeper = makeAppBundle(dir.path(), "Sleeper", "/bin/sleep", "expected");
    const fs::path reports = dir / "reports";
    fs::create_directories(reports);
    ::chown(reports.c_str(), account->uid(), account->gid());
    pid_t victim = ::fork();
    if (victim == 0) {
        ::pause();
        ::_exit(0);
    }
    // The tool connects by itself and needs the full socket path, where the ordinary client takes
    // the folder.
    const std::string socket = (sockets / std::to_string(account->uid())).string();
    for (const std::string mode : {"fork", "rights", "prewrite"}) {
        // The outcome depends on timing between processes, so each way is tried 20 times, with a
        // report file of its own each time.
        for (int round = 0; round < 20; ++round) {
            const fs::path report = reports / (mode + std::to_string(round));
            // A stopped service accepts nothing, but connecting to its listening socket still
            // succeeds and waits in the queue. The tool can therefore finish the hand-off before
            // the service looks at the peer.
            ASSERT_EQ(::kill(service, SIGSTOP), 0);
            const pid_t tool = startAs(account->uid(), account->gid(),
                                       {SENTREL_TEST_HANDOFF_EXE, mode, socket, report.string(),
                                        std::to_string(victim), sleeper.string(), "10"});
            // Waits up to 2.5 s until the pid that connected runs the signed program. Waking the
            // service earlier would let it see the tool itself, and it would refuse for the wrong
            // reason.
            for (int i = 0; i < 500 && platform::proc::executablePath(tool) != sleeper.string();
                 ++i) {
                std::this_thread::sleep_for(5ms);
            }
            ::kill(service, SIGCONT);
            std::string line;
            // Allows 15 s, longer than the 10 s the tool waits for a single frame. An empty line
            // means the report has been created but not written yet, so the loop reads it again.
            for (int i = 0; i < 1500 && line.empty(); ++i) {
                std::error_code ec;
                if (fs::exists(report, ec)) std::getline(std::ifstream(report), line);
                if (line.empty()) std::this_thread::sleep_for(10ms);
            }
            // "nonce": the service vetted the signed program; "closed": and served nothing.
            EXPECT_EQ(line, "nonce closed") << mode << " round " << round;
            ::kill(tool, SIGKILL);
            ::waitpid(tool, nullptr, 0);
        }
    }
    // 0 means that the victim is still running after all 60 rounds, so none of the kill requests
    // was carried out.
    EXPECT_EQ(::waitpid(victim, nullptr, WNOHANG), 0) << "the victim was killed";
    ::kill(victim, SIGKILL);
    ::waitpid(victim, nullptr, 0);
    EXPECT_FALSE(fs::exists(listFolder / "whitelist.plist"));
    EXPECT_EQ(serviceLog(), "");
}

}  // namespace
}  // namespace sentrel::test
