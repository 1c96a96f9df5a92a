// The service as a real set-user-id process over its real socket, with real clients run as a
// throw-away account. Needs root (skipped otherwise): the service copy is made set-user-id
// root and the clients become the test account.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

TempDir* gAccountFolder = nullptr;
std::optional<TestAccount>* gAccount = nullptr;

class Service : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        gAccountFolder = new TempDir();
        ::chmod(gAccountFolder->path().c_str(), 0755);
        gAccount = new std::optional<TestAccount>(TestAccount::create(*gAccountFolder / "home"));
    }
    static void TearDownTestSuite() {
        delete gAccount;
        delete gAccountFolder;
    }

    void SetUp() override {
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
        serviceExe = service / "Contents" / "MacOS" / "SentrelXPC";
        fs::copy_file(SENTREL_TEST_SERVICE_EXE, serviceExe);
        ::chmod(serviceExe.c_str(), 04755);
        fs::copy_file(trustedAnchor(), service / "Contents" / "Resources" / "anchor.pem");
        fs::create_directories(helper / "Contents" / "Helpers");
        fs::copy_file(SENTREL_SIGNCHECK_EXE, helper / "Contents" / "Helpers" / "sentrel-signcheck");
        resources = service / "Contents" / "Resources";
        // A short folder for the sockets, whatever the temporary folder's name.
        char pattern[] = "/tmp/sx-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        ::chmod(pattern, 0755);
        sockets = fs::path(pattern) / "run";
        writeFile(resources / "socket-root", sockets.string() + "\n");
        // The allow-list folder exists; the service never makes it.
        listFolder = account->home() / "Library/Application Support/Kestrova/Sentrel";
        fs::create_directories(listFolder);
        for (fs::path p = listFolder; p != account->home().parent_path(); p = p.parent_path()) {
            ::chown(p.c_str(), account->uid(), account->gid());
        }
    }

    void TearDown() override {
        for (pid_t pid : processesRunning(serviceExe)) ::kill(pid, SIGKILL);
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        std::error_code ec;
        fs::remove_all(account ? account->home() / "Library" : fs::path(), ec);
        if (!sockets.empty()) fs::remove_all(sockets.parent_path(), ec);
    }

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
        return std::async(std::launch::async, [=, this] { return client(identity, requests); });
    }

    static std::string pidOf(const std::vector<std::string>& lines) {
        return lines.empty() ? "" : lines[0].substr(4);
    }
    std::string serviceLog() {
        std::error_code ec;
        return fs::exists(resources / "service.log", ec) ? readFile(resources / "service.log") : "";
    }

    TempDir dir;
    const TestAccount* account = nullptr;
    fs::path helper, serviceExe, resources, listFolder, sockets;
    std::map<std::string, fs::path> clients;
};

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
    ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_uid, account->uid());
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(serviceLog(), "");
}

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
        ASSERT_EQ(lines.size(), 3u) << c.name;
        EXPECT_EQ(lines[1], "whitelist: no reply") << c.name;
        EXPECT_EQ(lines[2], "getVideoProcs: no reply") << c.name;
    }
    EXPECT_FALSE(fs::exists(listFolder / "whitelist.plist"));
    auto lines = first.get();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "getVideoProcs: (" + pidOf(lines) + ")");
    EXPECT_EQ(serviceLog(), "");
}

// Each connection's queries leave out its own vetted peer, whoever connected since.
TEST_F(Service, EachConnectionLeavesOutItsOwnPeer) {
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
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    pid_t victim = ::fork();
    if (victim == 0) {
        ::pause();
        ::_exit(0);
    }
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
                                     "heartBeat",
                                     "kill",
                                     "0",
                                     "kill",
                                     "-5",
                                     "kill",
                                     std::to_string(gone),
                                     "kill",
                                     std::to_string(victim)});
    int status = 0;
    EXPECT_EQ(::waitpid(victim, &status, 0), victim);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const std::vector<std::string> expected{
        "initialize: done",
        "initialize: done",
        "getAudioProcs: (2 0 0)",  // two baseline loops running
        "updateVideoStatus: done",
        "updateAudioStatus: done",
        "getAudioProcs: (2 1 0)",  // 256: only the lowest 8 bits count
        "updateVideoStatus: done",
        "updateAudioStatus: done",
        "getAudioProcs: (2 0 1)",
        "getVideoProcs: none",
        "heartBeat: YES",
        "kill: NO",
        "kill: NO",
        "kill: NO",
        "kill: YES",
    };
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), expected);
    const std::string log = serviceLog();
    EXPECT_NE(log.find(" ERROR: XPC: failed to kill " + std::to_string(gone) + ", with 3"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("failed to kill 0"), std::string::npos);
}

TEST_F(Service, ExitEndsTheProcessWhileAnotherConnectionWaits) {
    auto waiting = clientAsync("expected", {"heartBeat"});
    std::this_thread::sleep_for(1000ms);
    auto lines = client("expected", {"exit"});
    EXPECT_EQ(lines.back(), "exit: sent");
    EXPECT_EQ(waiting.get().back(), "heartBeat: no reply");
    for (int i = 0; i < 100 && !processesRunning(serviceExe).empty(); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(processesRunning(serviceExe).empty());
}

TEST_F(Service, MalformedFramesCloseOnlyTheirConnection) {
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
    TempDir elsewhere;
    const fs::path decoy = elsewhere / "Library/Application Support/Kestrova/Sentrel";
    fs::create_directories(decoy);
    // Started directly with a misleading environment, not through a client.
    startAs(account->uid(), account->gid(), {serviceExe.string()},
            {"HOME=" + elsewhere.path().string(), "USER=root"});
    const auto socket = sockets / std::to_string(account->uid());
    for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(10ms);
    auto lines = client("expected",
                        {"whitelist", "/usr/bin/app", "2", "whitelist", "/usr/bin/app", "1",
                         "unwhitelist", "/usr/bin/app", "1", "unwhitelist", "/usr/bin/other", "2"});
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
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(pl::readFile(file),
              pl::Value(pl::Array{pl::Dictionary{{"processPath", "/usr/bin/app"}, {"device", 2}}}));
}

}  // namespace
}  // namespace sentrel::test
