// Baselines, the idle loop, and the camera and microphone attribution.

#include "SentrelXPC/Enumerator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "tests/support/EnumeratorDoubles.h"
#include "tests/support/ThreadNames.h"

namespace sentrel {
namespace {

using test::FakeRegistry;
using test::FakeSystem;
using namespace std::chrono_literals;

constexpr pid_t kAssistant = 400;
constexpr pid_t kAudioDaemon = 410;
constexpr const char* kCapturing = "CMIOGraph::DoWork\n";

// A port listing naming each process as often as its count.
std::string listing(const CountTable& counts) {
    std::string text;
    for (const auto& [pid, count] : counts)
        for (std::uint32_t i = 0; i < count; ++i)
            text += "unix-socket ino:1 (" + std::to_string(pid) + ") p\n";
    return text;
}

std::vector<std::optional<std::string>> creators(const CountTable& counts) {
    std::vector<std::optional<std::string>> texts;
    for (const auto& [pid, count] : counts)
        for (std::uint32_t i = 0; i < count; ++i)
            texts.push_back("pid " + std::to_string(pid) + ", p");
    return texts;
}

struct EnumeratorTest : ::testing::Test {
    FakeSystem fake;
    std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
    EnumeratorProfile profile = originalProfile();
    std::unique_ptr<Enumerator> enumerator;

    void SetUp() override {
        fake.reset();
        fake.addProcess(kAssistant, profile.cameraAssistantPaths[0]);
        fake.addProcess(kAudioDaemon, profile.audioDaemonPaths[0]);
        for (pid_t pid : {501, 640, 777, 812, 90, 300, 900})
            fake.addProcess(pid, "/usr/bin/app" + std::to_string(pid));
        enumerator = std::make_unique<Enumerator>(config());
    }

    EnumeratorConfig config() {
        EnumeratorConfig config;
        config.profile = profile;
        config.portListerPath = test::kFakeLister;
        config.samplerPath = test::kFakeSampler;
        config.registry = registry;
        config.system = fake.system();
        config.reportFolder = "/nonexistent-report-folder";
        return config;
    }

    void camera(const CountTable& counts) { fake.setListing(kAssistant, listing(counts)); }
    void audio(const CountTable& senders, const CountTable& clients) {
        fake.setListing(kAudioDaemon, listing(senders));
        registry->creators = creators(clients);
    }
};

TEST_F(EnumeratorTest, CameraCandidatesAreTheRisesOverTheBaseline) {
    const struct {
        const char* name;
        std::optional<CountTable> baseline;  // nullopt: no idle pass ever ran
        CountTable current;
        std::vector<pid_t> candidates;
    } cases[] = {
        {"rise and newcomer", CountTable{{501, 2}}, {{501, 3}, {777, 1}}, {501, 777}},
        {"fall", CountTable{{501, 3}}, {{501, 2}}, {}},
        {"equal", CountTable{{501, 3}}, {{501, 3}}, {}},
        {"no baseline", std::nullopt, {{501, 1}, {777, 4}}, {501, 777}},
        {"empty baseline", CountTable{}, {{501, 1}}, {501}},
    };
    for (const auto& c : cases) {
        SetUp();
        if (c.baseline) {
            camera(*c.baseline);
            enumerator->updateVideoStatus(false);
        }
        enumerator->updateVideoStatus(true);
        camera(c.current);
        for (pid_t pid : c.candidates) fake.setSample(pid, kCapturing);
        EXPECT_EQ(enumerator->enumVideoProcs(true), c.candidates) << c.name;
        EXPECT_EQ(fake.samplerRuns(), static_cast<int>(c.candidates.size())) << c.name;
        EXPECT_EQ(enumerator->state().machSendersVideo, c.current) << c.name;
    }
}

TEST_F(EnumeratorTest, EachQueryMovesTheCameraBaselineForward) {
    camera({{501, 3}});
    enumerator->updateVideoStatus(false);
    enumerator->updateVideoStatus(true);
    fake.setSample(501, kCapturing);
    camera({{501, 2}});
    EXPECT_EQ(enumerator->enumVideoProcs(true), std::vector<pid_t>{});
    camera({{501, 3}});
    EXPECT_EQ(enumerator->enumVideoProcs(true), std::vector<pid_t>{501});
    EXPECT_EQ(enumerator->enumVideoProcs(true), std::vector<pid_t>{});
}

TEST_F(EnumeratorTest, TheAskingClientIsNeverACandidate) {
    camera({});
    enumerator->updateVideoStatus(false);
    camera({{777, 5}, {501, 1}});
    fake.setSample(777, kCapturing);
    fake.setSample(501, kCapturing);
    EXPECT_EQ(enumerator->enumVideoProcs(true, 777), std::vector<pid_t>{501});

    fake.setListing(kAudioDaemon, listing({{777, 5}}));
    registry->creators = creators({{777, 2}});
    fake.frontmost = -1;
    EXPECT_EQ(enumerator->enumAudioProcs(777), std::vector<pid_t>{});
}

TEST_F(EnumeratorTest, FirstQueryFallsBackToTheFrontmostApplicationPollsDoNot) {
    camera({{501, 2}});
    enumerator->updateVideoStatus(false);
    enumerator->updateVideoStatus(true);
    fake.frontmost = 900;

    EXPECT_EQ(enumerator->enumVideoProcs(true), std::vector<pid_t>{});  // poll: nothing sampled
    EXPECT_EQ(fake.samplerRuns(), 0);

    EXPECT_EQ(enumerator->enumVideoProcs(false), std::vector<pid_t>{});  // sampled, fails
    EXPECT_EQ(fake.samplerRuns(), 1);
    fake.setSample(900, kCapturing);
    EXPECT_EQ(enumerator->enumVideoProcs(false), std::vector<pid_t>{900});

    fake.frontmost = -1;
    EXPECT_EQ(enumerator->enumVideoProcs(false), std::vector<pid_t>{});
    EXPECT_EQ(fake.samplerRuns(), 2);
}

TEST_F(EnumeratorTest, NoCameraAssistantGivesNoArrayAndKeepsTheBaseline) {
    camera({{501, 2}});
    enumerator->updateVideoStatus(false);
    fake.removeProcess(kAssistant);
    EXPECT_EQ(enumerator->enumVideoProcs(false), std::nullopt);
    enumerator->updateVideoStatus(false);
    const EnumeratorState state = enumerator->state();
    EXPECT_EQ(state.cameraAssistantProcess, 0);
    EXPECT_EQ(state.machSendersVideo, (CountTable{{501, 2}}));
    const std::string message = "failed to find VDCAssistant/AppleCameraAssistant process";
    EXPECT_EQ(fake.errors(), (std::vector<std::string>{message, message}));
}

TEST_F(EnumeratorTest, DaemonsAreLocatedByPathInOrderAndFoundAgainAfterARestart) {
    // Only the second camera assistant path runs.
    fake.removeProcess(kAssistant);
    fake.addProcess(420, profile.cameraAssistantPaths[1]);
    fake.setListing(420, listing({{501, 1}}));
    enumerator->updateVideoStatus(false);
    EXPECT_EQ(enumerator->state().cameraAssistantProcess, 420);

    // Restarted under a new id: found again, baseline taken from the new process.
    fake.removeProcess(420);
    fake.addProcess(430, profile.cameraAssistantPaths[0]);
    fake.setListing(430, listing({{777, 2}}));
    enumerator->updateVideoStatus(false);
    EXPECT_EQ(enumerator->state().cameraAssistantProcess, 430);
    EXPECT_EQ(enumerator->state().machSendersVideo, (CountTable{{777, 2}}));

    // The old id reused by some other process: no longer the daemon, so it is found afresh.
    fake.removeProcess(430);
    fake.addProcess(431, profile.cameraAssistantPaths[0]);
    fake.addProcess(430, "/usr/bin/unrelated");
    enumerator->updateVideoStatus(false);
    EXPECT_EQ(enumerator->state().cameraAssistantProcess, 431);

    fake.removeProcess(kAudioDaemon);
    fake.addProcess(411, profile.audioDaemonPaths[0]);
    enumerator->updateAudioStatus(false);
    EXPECT_EQ(enumerator->state().coreAudioProcess, 411);
    fake.removeProcess(411);
    fake.addProcess(412, profile.audioDaemonPaths[0]);
    enumerator->updateAudioStatus(false);
    EXPECT_EQ(enumerator->state().coreAudioProcess, 412);
}

TEST_F(EnumeratorTest, ADaemonEarlierInTheOrderTakesOverAsSoonAsItRuns) {
    profile.audioDaemonPaths = {"/usr/bin/pulse-server", "/usr/bin/media-server"};
    SetUp();
    fake.removeProcess(kAudioDaemon);
    fake.addProcess(420, "/usr/bin/media-server");
    enumerator->updateAudioStatus(false);
    EXPECT_EQ(enumerator->state().coreAudioProcess, 420);

    // The pulse server starts later: the next lookup (a pass, or the idle baseline a stop
    // takes) takes it, and the queries after it ask it; between lookups a query keeps the
    // daemon found last while that process still runs it.
    fake.addProcess(421, "/usr/bin/pulse-server");
    enumerator->updateAudioStatus(false);
    EXPECT_EQ(enumerator->state().coreAudioProcess, 421);
    fake.setListing(421, listing({{812, 1}}));  // a recorder comes to it
    enumerator->updateAudioStatus(true);
    EXPECT_EQ(enumerator->enumAudioProcs(), std::vector<pid_t>{812});
    EXPECT_EQ(enumerator->state().coreAudioProcess, 421);

    // It goes again: back to the media server.
    fake.removeProcess(421);
    enumerator->updateAudioStatus(false);
    EXPECT_EQ(enumerator->state().coreAudioProcess, 420);
}

// A media server of two daemons, as on a PipeWire desktop: pulse clients share objects with the
// pulse server, native clients with the media server, and the pulse server's own stream to the
// media server grows there too. One run for both, one table, the daemons never in it.
TEST_F(EnumeratorTest, TheMicrophoneCountsWhatIsSharedWithTheWholeMediaServer) {
    profile.audioDaemonPaths = {"/usr/bin/pulse-server", "/usr/bin/other-server",
                                "/usr/bin/media-server"};
    SetUp();
    constexpr pid_t kPulse = 420, kMedia = 421;
    fake.removeProcess(kAudioDaemon);
    fake.addProcess(kPulse, "/usr/bin/pulse-server");
    fake.addProcess(kMedia, "/usr/bin/media-server");
    auto server = [&](const CountTable& pulse, const CountTable& media, const CountTable& clients) {
        fake.setListing(kPulse, listing(pulse));
        fake.setListing(kMedia, listing(media));
        registry->creators = creators(clients);
    };
    // The asking client (777) shares with both and is left out wherever it grows.
    server({{kMedia, 3}, {777, 1}}, {{kPulse, 3}, {501, 2}, {777, 1}}, {{kPulse, 1}});
    enumerator->updateAudioStatus(false);
    EnumeratorState state = enumerator->state();
    EXPECT_EQ(state.coreAudioProcess, kPulse);
    EXPECT_EQ(state.audioServerProcesses, (std::vector<pid_t>{kPulse, kMedia}));
    EXPECT_EQ(state.machSendersAudio, (CountTable{{501, 2}, {777, 2}}));
    EXPECT_EQ(fake.runs().back(), "/fake/portlister -p 420 -p 421");

    const struct {
        const char* name;
        CountTable pulse, media, clients;
        std::vector<pid_t> named;
    } cases[] = {
        // A native recorder: new objects with the media server, its own running stream.
        {"native",
         {{kMedia, 3}},
         {{kPulse, 3}, {501, 2}, {812, 9}},
         {{kPulse, 1}, {812, 1}},
         {812}},
        // A pulse recorder: a new connection to the pulse server; its stream is the pulse
        // server's, which grows in the media server's table as well and is no candidate.
        {"pulse client", {{kMedia, 12}, {640, 1}}, {{kPulse, 12}, {501, 2}}, {{kPulse, 2}}, {640}},
        {"the client itself",
         {{kMedia, 3}, {777, 4}},
         {{kPulse, 3}, {501, 2}, {777, 4}},
         {{kPulse, 1}, {777, 1}},
         {}},
    };
    for (const auto& c : cases) {
        server({{kMedia, 3}, {777, 1}}, {{kPulse, 3}, {501, 2}, {777, 1}}, {{kPulse, 1}});
        enumerator->updateAudioStatus(false);
        enumerator->updateAudioStatus(true);
        server(c.pulse, c.media, c.clients);
        EXPECT_EQ(enumerator->enumAudioProcs(777), c.named) << c.name;
        EXPECT_EQ(fake.samplerRuns(), 0) << c.name;
        EXPECT_EQ(fake.runs().back(), "/fake/portlister -p 420 -p 421") << c.name;
    }

    // A steady server is not searched for again: no lookup for the daemon that does not run.
    enumerator->pass();  // the camera daemon found
    int lookups = 0;
    fake.onFind = [&](const std::string&) { ++lookups; };
    enumerator->pass();
    enumerator->updateAudioStatus(false);
    EXPECT_EQ(lookups, 0);
    EXPECT_EQ(enumerator->state().audioServerProcesses, (std::vector<pid_t>{kPulse, kMedia}));

    // A request between passes leaves out a member that has gone.
    fake.removeProcess(kMedia);
    enumerator->enumAudioProcs();
    EXPECT_EQ(fake.runs().back(), "/fake/portlister -p 420");
    // The next lookup searches again, and finds it back under a new id.
    fake.addProcess(422, "/usr/bin/media-server");
    enumerator->updateAudioStatus(false);
    EXPECT_EQ(enumerator->state().audioServerProcesses, (std::vector<pid_t>{kPulse, 422}));
    EXPECT_GT(lookups, 0);
    fake.removeProcess(422);
    fake.addProcess(kMedia, "/usr/bin/media-server");
    fake.onFind = nullptr;

    // The media server alone once the pulse server has gone; the error only with neither.
    fake.removeProcess(kPulse);
    enumerator->updateAudioStatus(false);
    state = enumerator->state();
    EXPECT_EQ(state.coreAudioProcess, kMedia);
    EXPECT_EQ(state.audioServerProcesses, std::vector<pid_t>{kMedia});
    EXPECT_EQ(fake.runs().back(), "/fake/portlister -p 421");
    fake.removeProcess(kMedia);
    EXPECT_EQ(enumerator->enumAudioProcs(), std::nullopt);
    EXPECT_EQ(fake.errors(), std::vector<std::string>{"failed to find coreaudio process"});
}

TEST_F(EnumeratorTest, StatusReportsTakeBaselinesOnlyWhenTheDeviceStops) {
    camera({{501, 1}});
    audio({{812, 1}}, {{812, 1}});
    enumerator->updateVideoStatus(true);
    enumerator->updateAudioStatus(true);
    EXPECT_TRUE(fake.runs().empty());
    EXPECT_FALSE(enumerator->state().machSendersAudio);

    enumerator->updateAudioStatus(false);
    EnumeratorState state = enumerator->state();
    EXPECT_FALSE(state.audioActive);
    EXPECT_EQ(state.machSendersAudio, (CountTable{{812, 1}}));
    EXPECT_EQ(state.userClients, (CountTable{{812, 1}}));
    EXPECT_FALSE(state.machSendersVideo);

    // No audio daemon: nothing refreshed, nothing logged.
    fake.removeProcess(kAudioDaemon);
    audio({{812, 9}}, {{812, 9}});
    enumerator->updateAudioStatus(false);
    EXPECT_EQ(enumerator->state().userClients, (CountTable{{812, 1}}));
    EXPECT_TRUE(fake.errors().empty());
}

TEST_F(EnumeratorTest, TheLoopRefreshesIdleDevicesEveryThirtySeconds) {
    struct Stop {};
    int passes = 0;
    fake.onSleep = [&] {
        if (++passes == 1) {
            EXPECT_EQ(enumerator->state().machSendersVideo, (CountTable{{501, 1}}));
            EXPECT_EQ(enumerator->state().userClients, (CountTable{{90, 2}}));
            enumerator->updateVideoStatus(true);
            enumerator->updateAudioStatus(true);
            camera({{501, 7}});
            audio({{812, 7}}, {{90, 7}});
        } else {
            throw Stop{};
        }
    };
    camera({{501, 1}});
    audio({{812, 1}}, {{90, 2}});
    EXPECT_THROW(enumerator->runLoop(), Stop);
    // The first pass asked the lister about both daemons in one run; the second, with both
    // devices active, changed nothing and ran nothing.
    EXPECT_EQ(fake.runs(), std::vector<std::string>{"/fake/portlister -p 400 -p 410"});
    EXPECT_EQ(enumerator->state().machSendersVideo, (CountTable{{501, 1}}));
    EXPECT_EQ(enumerator->state().machSendersAudio, (CountTable{{812, 1}}));
    EXPECT_EQ(fake.sleeps, (std::vector<std::chrono::seconds>{30s, 30s}));
}

// However often it is started, one thread runs the loop: each later start asks it for a pass
// at once, and the enumerator's end stops and joins it.
TEST_F(EnumeratorTest, OneLoopRunsHoweverOftenItIsStartedAndEndsWithTheEnumerator) {
    using test::threadsNamed;
    EnumeratorConfig own = config();
    own.system.sleep = nullptr;  // the enumerator's own wait
    auto looping = std::make_unique<Enumerator>(std::move(own));
    camera({{501, 1}});
    audio({{812, 1}}, {{90, 2}});
    const int before = threadsNamed("baseline");
    auto passesReach = [&](std::size_t n) {
        for (int i = 0; i < 500 && fake.runs().size() < n; ++i) std::this_thread::sleep_for(10ms);
        return fake.runs().size() >= n;
    };
    looping->start();
    ASSERT_TRUE(passesReach(1));
    looping->start();
    ASSERT_TRUE(passesReach(2)) << "the second start brought no pass";
    EXPECT_EQ(threadsNamed("baseline"), before + 1);
    looping.reset();
    EXPECT_EQ(threadsNamed("baseline"), before);
    EXPECT_EQ(fake.runs().size(), 2u);
}

// On a desktop where one media server is both daemons, a pass lists it once for both tables.
TEST_F(EnumeratorTest, APassListsADaemonThatIsBothOnlyOnce) {
    fake.reset();
    const EnumeratorProfile linux = linuxProfile();
    fake.addProcess(kAssistant, linux.cameraAssistantPaths[0]);
    ASSERT_EQ(linux.audioDaemonPaths.back(), linux.cameraAssistantPaths[0]);
    fake.addProcess(501, "/usr/bin/app501");
    fake.setListing(kAssistant, listing({{501, 2}}));
    EnumeratorConfig config;
    config.profile = linux;
    config.portListerPath = test::kFakeLister;
    config.samplerPath = test::kFakeSampler;
    config.system = fake.system();
    Enumerator both(std::move(config));
    both.pass();
    EXPECT_EQ(fake.runs(), std::vector<std::string>{"/fake/portlister -p 400"});
    const EnumeratorState state = both.state();
    EXPECT_EQ(state.cameraAssistantProcess, kAssistant);
    EXPECT_EQ(state.coreAudioProcess, kAssistant);
    EXPECT_EQ(state.machSendersVideo, (CountTable{{501, 2}}));
    EXPECT_EQ(state.machSendersAudio, (CountTable{{501, 2}}));
}

// Requests use the daemons the pass found; only a daemon that has gone is looked up again.
TEST_F(EnumeratorTest, DaemonsAreLookedUpByThePassNotByEachRequest) {
    int lookups = 0;
    EnumeratorConfig config = this->config();
    config.system.findProcess = [&, find = config.system.findProcess](const std::string& path) {
        ++lookups;
        return find(path);
    };
    Enumerator counted(std::move(config));
    counted.pass();
    const int afterPass = lookups;
    EXPECT_GE(afterPass, 2);
    for (int i = 0; i < 3; ++i) {
        counted.enumVideoProcs(true);
        counted.enumAudioProcs();
        counted.updateVideoStatus(false);
        counted.updateAudioStatus(false);
    }
    EXPECT_EQ(lookups, afterPass);
    fake.removeProcess(kAssistant);
    fake.addProcess(430, profile.cameraAssistantPaths[0]);
    counted.enumVideoProcs(true);
    EXPECT_GT(lookups, afterPass);
    EXPECT_EQ(counted.state().cameraAssistantProcess, 430);
}

TEST_F(EnumeratorTest, MicrophoneFallbackChain) {
    const pid_t assistantd = 640;
    const struct {
        const char* name;
        CountTable senders;
        CountTable clients;
        std::vector<pid_t> passing;  // processes whose sample shows capture
        std::vector<pid_t> result;
        int samplerRuns;
    } cases[] = {
        {"one in both", {{812, 1}}, {{812, 1}, {90, 1}}, {}, {812}, 0},
        {"two in both", {{812, 1}, {640, 1}}, {{812, 1}, {640, 1}}, {640}, {640}, 2},
        {"only sender", {{812, 1}}, {}, {}, {812}, 0},
        {"assistant among senders", {{812, 1}, {assistantd, 1}}, {}, {}, {assistantd}, 0},
        {"frontmost passes", {{812, 1}, {777, 1}}, {}, {900}, {900}, 1},
        {"frontmost fails", {{812, 1}, {777, 1}}, {}, {}, {}, 1},
        {"no signal", {}, {{90, 1}}, {900}, {900}, 1},
    };
    for (const auto& c : cases) {
        SetUp();
        fake.addProcess(assistantd, profile.assistantDaemonPath);
        fake.frontmost = 900;
        audio({{812, 1}}, {{812, 1}});
        enumerator->updateAudioStatus(false);  // baseline: 812 once in both
        enumerator->updateAudioStatus(true);
        CountTable senders = c.senders, clients = c.clients;
        for (auto* table : {&senders, &clients})
            if (table->count(812)) (*table)[812] = 2;  // a rise over the baseline
        audio(senders, clients);
        for (pid_t pid : c.passing) fake.setSample(pid, kCapturing);
        EXPECT_EQ(enumerator->enumAudioProcs(), c.result) << c.name;
        EXPECT_EQ(fake.samplerRuns(), c.samplerRuns) << c.name;
        const EnumeratorState state = enumerator->state();
        EXPECT_EQ(state.machSendersAudio, senders) << c.name;
        EXPECT_EQ(state.userClients, clients) << c.name;
    }
}

TEST_F(EnumeratorTest, AMicrophoneUserWithoutGrowthIsNoCandidate) {
    audio({{812, 2}}, {{812, 2}});
    enumerator->updateAudioStatus(false);
    fake.frontmost = -1;
    EXPECT_EQ(enumerator->enumAudioProcs(), std::vector<pid_t>{});
    EXPECT_EQ(fake.samplerRuns(), 0);

    fake.removeProcess(kAudioDaemon);
    EXPECT_EQ(enumerator->enumAudioProcs(), std::nullopt);
    EXPECT_EQ(fake.errors(), std::vector<std::string>{"failed to find coreaudio process"});
    EXPECT_EQ(enumerator->state().userClients, (CountTable{{812, 2}}));
}

TEST_F(EnumeratorTest, AStatusUpdateWaitsBehindASlowSampling) {
    camera({});
    enumerator->updateVideoStatus(false);
    camera({{501, 1}});
    fake.setSample(501, kCapturing);

    std::mutex m;
    std::condition_variable cv;
    bool sampling = false, release = false;
    fake.onRun = [&](const std::string& command) {
        if (command.rfind(test::kFakeSampler, 0) != 0) return;
        std::unique_lock lock(m);
        sampling = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    };
    auto query = std::async(std::launch::async, [&] { return enumerator->enumVideoProcs(true); });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return sampling; });
    }
    std::atomic<bool> updated{false};
    auto update = std::async(std::launch::async, [&] {
        enumerator->updateAudioStatus(true);
        updated = true;
    });
    EXPECT_EQ(update.wait_for(200ms), std::future_status::timeout);
    EXPECT_FALSE(updated);
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    EXPECT_EQ(query.get(), std::vector<pid_t>{501});
    update.get();
    EXPECT_TRUE(updated);
}

TEST(SharedManager, IsTheOneInstanceOfTheProcess) {
    EnumeratorInterface& first = sharedManager();
    EXPECT_EQ(&first, &sharedManager());
    EXPECT_NE(dynamic_cast<Enumerator*>(&first), nullptr);
}

}  // namespace
}  // namespace sentrel
