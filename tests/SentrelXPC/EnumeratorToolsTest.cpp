// The enumerator with real programs: fixture tools that print recorded output, run through
// the task runner, with real /proc lookups and a real report folder.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "SentrelXPC/Enumerator.h"
#include "SentrelXPC/Sampling.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace sentrel {
namespace {

namespace fs = std::filesystem;

std::string fixture(const std::string& name) {
    return std::string(SENTREL_FIXTURES_DIR) + "/enumerator/" + name;
}

void writeScript(const fs::path& path, const std::string& body) {
    test::writeFile(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
}

// A real process standing in for the camera assistant, or for a peer in the listing.
struct StandIn {
    pid_t pid = -1;
    StandIn() {
        const char* argv[] = {"/bin/sleep", "60", nullptr};
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            pid = -1;
    }
    ~StandIn() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// A pid that no process can have: beyond the kernel's largest.
pid_t neverLive() {
    long max = 4194304;
    if (FILE* f = std::fopen("/proc/sys/kernel/pid_max", "r")) {
        if (std::fscanf(f, "%ld", &max) != 1) max = 4194304;
        std::fclose(f);
    }
    return static_cast<pid_t>(max + 1);
}

// The recorded listing with its process ids moved onto this machine: the daemon and the live
// peers become real processes of the test, the others ids that no process can have. Which
// ids happen to be live elsewhere on the machine then changes nothing.
std::string listingFor(const std::map<long, pid_t>& ids) {
    const std::string recorded = test::readFile(fixture("camera-listing.txt"));
    static const std::regex peer(R"(\((\s*)(\d+))");
    std::string out;
    auto at = recorded.cbegin();
    for (std::sregex_iterator m(recorded.begin(), recorded.end(), peer), end; m != end; ++m) {
        out.append(at, (*m)[0].first);
        auto found = ids.find(std::stol((*m)[2].str()));
        out += "(" + (*m)[1].str() +
               (found != ids.end() ? std::to_string(found->second) : (*m)[2].str());
        at = (*m)[0].second;
    }
    out.append(at, recorded.cend());
    return out;
}

struct EnumeratorToolsTest : ::testing::Test {
    test::TempDir dir;
    fs::path reports = dir / "reports";
    StandIn daemon;
    // The listing's live peers (812 with three objects, 640 and 733 with one each).
    StandIn browser, viewer, odd;
    std::vector<std::string> errors;
    std::unique_ptr<Enumerator> enumerator;

    void SetUp() override {
        for (const StandIn* process : {&daemon, &browser, &viewer, &odd})
            ASSERT_GT(process->pid, 0);
        test::writeFile(dir / "listing.txt", listingFor({{400, daemon.pid},
                                                         {812, browser.pid},
                                                         {640, viewer.pid},
                                                         {733, odd.pid},
                                                         {95, neverLive()},
                                                         {71, neverLive()},
                                                         {31337, neverLive()}}));
        fs::create_directory(reports);
        EnumeratorConfig config;
        config.profile = linuxProfile();
        config.portListerPath = (dir / "portlister").string();
        config.samplerPath = (dir / "sampler").string();
        config.reportFolder = reports;
        config.system = supportLibrarySystem();
        config.system.findProcess = [this](const std::string&) { return daemon.pid; };
        config.system.frontmostApplication = [] { return pid_t{0}; };
        config.system.log = [this](int, const std::string& message) { errors.push_back(message); };
        enumerator = std::make_unique<Enumerator>(std::move(config));

        // The lister prints the recorded listing plus whatever the test adds; the sampler
        // prints a recorded capture sample for this test process and leaves a report.
        writeScript(dir / "portlister",
                    "[ \"$1\" = -p ] && [ \"$2\" = " + std::to_string(daemon.pid) +
                        " ] || exit 2\ncat '" + (dir / "listing.txt").string() + "' '" +
                        (dir / "extra.txt").string() + "' 2>/dev/null\n");
        const std::string self = fs::read_symlink("/proc/self/exe").filename().string();
        writeScript(dir / "sampler",
                    "[ \"$2\" = 1 ] || exit 2\n"
                    "if [ \"$1\" = " +
                        std::to_string(getpid()) +
                        " ]; then\n"
                        "  cat '" +
                        fixture("sample-capturing.txt") +
                        "'\n"
                        "  (umask 077; echo report > '" +
                        (reports / (self + "_2026-12-24_213000_abcd.sample.txt")).string() +
                        "')\n"
                        "fi\n");
    }
    void addLines(int count) {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += "unix-socket ino:9 (" + std::to_string(getpid()) + ") test\n";
        test::writeFile(dir / "extra.txt", text);
    }
};

TEST_F(EnumeratorToolsTest, FindsARisingProcessAndCleansUpItsReport) {
    addLines(1);
    enumerator->updateVideoStatus(false);
    // The daemon itself and the ids no process has are left out.
    EXPECT_EQ(enumerator->state().machSendersVideo,
              (CountTable{{getpid(), 1}, {browser.pid, 3}, {viewer.pid, 1}, {odd.pid, 1}}));
    enumerator->updateVideoStatus(true);
    test::writeFile(reports / "unrelated.sample.txt", "keep");

    addLines(3);
    EXPECT_EQ(enumerator->enumVideoProcs(true), std::vector<pid_t>{getpid()});
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(reports), {}),
              std::vector<fs::path>{reports / "unrelated.sample.txt"});
    EXPECT_TRUE(errors.empty());
}

TEST_F(EnumeratorToolsTest, AHugeListingIsReadOnlyUpToItsCap) {
    writeScript(dir / "portlister", "yes 'unix-socket ino:9 (" + std::to_string(getpid()) +
                                        ") test' | head -c " + std::to_string(kPortListingCap * 2) +
                                        "\n");
    enumerator->updateVideoStatus(false);
    const auto table = enumerator->state().machSendersVideo;
    ASSERT_TRUE(table);
    // Whole lines up to the cap, and the cut last line only if its id was complete.
    const std::string head = "unix-socket ino:9 (" + std::to_string(getpid()) + ")";
    const std::size_t lineLength = head.size() + std::string(" test\n").size();
    const std::size_t lines =
        kPortListingCap / lineLength + (kPortListingCap % lineLength >= head.size() ? 1 : 0);
    EXPECT_EQ(table->at(getpid()), lines);
}

TEST_F(EnumeratorToolsTest, ToolsThatCannotRunGiveEmptyTables) {
    addLines(2);
    fs::remove(dir / "portlister");
    enumerator->updateVideoStatus(false);
    EXPECT_EQ(enumerator->state().machSendersVideo, CountTable{});
}

}  // namespace
}  // namespace sentrel
