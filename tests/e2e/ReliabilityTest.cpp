// The real programs under strain: the service dying in the middle of a query, a flapping
// camera, and concurrent allow-list writers with readers. Each test prints what it measured.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "Platform/PropertyList.h"
#include "tests/e2e/E2EWorld.h"

namespace {

using namespace std::chrono_literals;
using sentrel::test::E2EWorld;
using sentrel::test::ServerNotification;

long long ms(E2EWorld::Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

auto cameraActivationOf(pid_t pid) {
    return [pid](const ServerNotification& n) {
        return n.summary == "Video Device became active" &&
               n.body.find("process: sentrel-e2e-camera-user (" + std::to_string(pid) + ")") !=
                   std::string::npos;
    };
}

TEST(Reliability, TheServiceKilledDuringAQueryIsRestartedAndTheNextCameraChangeIsHandled) {
    E2EWorld world;
    SENTREL_REQUIRE_E2E_WORLD(world);
    ASSERT_TRUE(world.startAgent()) << world.diagnostics();
    const pid_t first = world.service();

    // The activation query samples its candidate for a second; the service dies meanwhile.
    pid_t user = world.startCameraUser();
    ASSERT_GT(user, 0) << world.error();
    const auto sampler = world.helper("sentrel-sampler");
    const auto sampleDeadline = E2EWorld::Clock::now() + 10s;
    while (!E2EWorld::running(sampler) && E2EWorld::Clock::now() < sampleDeadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(E2EWorld::running(sampler)) << "no query sampled\n" << world.diagnostics();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    const auto killed = E2EWorld::Clock::now();

    // The agent goes on at once instead of waiting out its 30-second bound.
    ASSERT_TRUE(world.agentLog().waitFor("going on without it", 30s)) << world.diagnostics();
    const auto wentOn = E2EWorld::Clock::now() - killed;
    EXPECT_LT(wentOn, 30s);

    // The heartbeat's next beat starts a new service.
    const pid_t second = world.waitForService(first, 20s);
    ASSERT_NE(second, 0) << "the service was not started again\n" << world.diagnostics();
    const auto restarted = E2EWorld::Clock::now() - killed;

    // With the camera off nothing but the heartbeat stays connected to the new service. The
    // off alert comes once the service has taken its idle baseline; a user that started before
    // would be part of it.
    E2EWorld::stop(user);
    EXPECT_TRUE(world.waitForNotification(
        [](const ServerNotification& n) { return n.summary == "Video Device became inactive"; },
        20s))
        << world.diagnostics();
    bool heartbeat = false;
    for (int i = 0; i < 100 && !heartbeat; ++i) {
        std::this_thread::sleep_for(100ms);
        heartbeat = world.sharesSocket(second, world.agent());
    }
    EXPECT_TRUE(heartbeat) << "the agent's heartbeat did not reconnect";

    // The next camera change reaches the new service and names the new user.
    pid_t next = world.startCameraUser();
    ASSERT_GT(next, 0) << world.error();
    const auto started = E2EWorld::Clock::now();
    auto alert = world.waitForNotification(cameraActivationOf(next), 20s);
    ASSERT_TRUE(alert) << world.diagnostics();
    std::printf(
        "service killed during a query: agent went on after %lld ms, service back after %lld "
        "ms, next camera user alerted after %lld ms\n",
        ms(wentOn), ms(restarted), ms(E2EWorld::Clock::now() - started));
    E2EWorld::stop(next);
}

TEST(Reliability, AThousandCameraTogglesLoseNoAlertAndGrowNoMemory) {
    E2EWorld world;
    SENTREL_REQUIRE_E2E_WORLD(world);
    ASSERT_TRUE(world.startAgent()) << world.diagnostics();

    auto settle = [&] {
        // The storm's last handler reports the camera off, and the service takes its idle
        // baseline then; a user that connects before it would be part of that baseline.
        std::size_t seen = world.notifications().size();
        for (int quiet = 0; quiet < 20;) {
            std::this_thread::sleep_for(100ms);
            const std::size_t now = world.notifications().size();
            quiet = now == seen ? quiet + 1 : 0;
            seen = now;
        }
        // A named user is alerted only when nothing of the storm is left behind.
        pid_t probe = world.startCameraUser();
        EXPECT_GT(probe, 0) << world.error();
        auto alert = world.waitForNotification(cameraActivationOf(probe), 60s);
        EXPECT_TRUE(alert) << "a camera user after the storm was not alerted\n"
                           << world.diagnostics();
        E2EWorld::stop(probe);
        std::this_thread::sleep_for(2s);
    };

    // Warm-up, so that what the agent and the service allocate once is in the baseline.
    world.toggleCamera(100, 2ms);
    settle();
    const pid_t service = world.service();
    const long agentBefore = E2EWorld::residentKB(world.agent());
    const long serviceBefore = E2EWorld::residentKB(service);
    const std::size_t alertsBefore = world.notifications().size();

    const auto begin = E2EWorld::Clock::now();
    world.toggleCamera(1000, 2ms);
    const auto stormTime = E2EWorld::Clock::now() - begin;
    settle();
    const long agentAfter = E2EWorld::residentKB(world.agent());
    const long serviceAfter = E2EWorld::residentKB(service);
    const auto all = world.notifications();
    const std::size_t alerts = all.size() - alertsBefore;
    // The storm ended with the camera off: its last alert says so (the probe's come after).
    std::optional<ServerNotification> lastOfStorm;
    for (const auto& n : all) {
        if (n.body.find("process: sentrel-e2e-camera-user") != std::string::npos) continue;
        if (n.id > alertsBefore) lastOfStorm = n;
    }
    ASSERT_TRUE(lastOfStorm);
    EXPECT_EQ(lastOfStorm->summary, "Video Device became inactive");

    ASSERT_EQ(world.service(), service) << "the service did not survive the storm";
    std::printf(
        "1000 camera toggles in %lld ms, %zu alerts; resident memory agent %ld -> %ld kB, "
        "service %ld -> %ld kB\n",
        ms(stormTime), alerts, agentBefore, agentAfter, serviceBefore, serviceAfter);
    // Each alert the storm raised is kept until answered, a few hundred bytes apiece; a leak
    // per toggle or per request would show as megabytes.
    EXPECT_LT(agentAfter - agentBefore, 4096);
    EXPECT_LT(serviceAfter - serviceBefore, 1024);
}

TEST(Reliability, ConcurrentAllowListWritersNeverShowAReaderAPartialFile) {
    E2EWorld world;
    SENTREL_REQUIRE_E2E_WORLD(world);
    ASSERT_GT(world.startService(), 0) << world.error();

    constexpr int kWriters = 4;
    constexpr int kEntriesEach = 25;
    std::atomic<bool> writing{true};
    std::atomic<int> reads{0}, partial{0}, shrank{0};
    auto reader = [&] {
        std::size_t seen = 0;
        while (writing) {
            std::ifstream in(world.whitelistFile(), std::ios::binary);
            if (!in) continue;  // not written yet
            std::string bytes((std::istreambuf_iterator<char>(in)), {});
            ++reads;
            auto list = platform::plist::parse(bytes);
            if (!list || !list->array()) {
                ++partial;
                continue;
            }
            if (list->array()->size() < seen) ++shrank;
            seen = list->array()->size();
        }
    };
    std::thread readers[] = {std::thread(reader), std::thread(reader)};

    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
        std::vector<std::string> requests;
        for (int i = 0; i < kEntriesEach; ++i) {
            requests.insert(
                requests.end(),
                {"whitelist", "/opt/app" + std::to_string(w) + "/bin" + std::to_string(i), "2"});
        }
        writers.push_back(world.startClient(
            requests, world.whitelistFile().parent_path() / ("writer" + std::to_string(w))));
        ASSERT_GT(writers.back(), 0) << world.error();
    }
    for (pid_t writer : writers) EXPECT_TRUE(E2EWorld::waitForExit(writer, 60s));
    writing = false;
    for (auto& t : readers) t.join();

    auto list = platform::plist::readFile(world.whitelistFile());
    ASSERT_TRUE(list && list->array()) << world.serviceLog();
    const std::size_t kept = list->array()->size();
    int answeredYes = 0;
    for (int w = 0; w < kWriters; ++w) {
        std::ifstream out(world.whitelistFile().parent_path() / ("writer" + std::to_string(w)));
        for (std::string line; std::getline(out, line);)
            if (line.rfind("whitelist", 0) == 0 && line.find("YES") != std::string::npos)
                ++answeredYes;
    }
    std::printf(
        "%d writers x %d entries: %d answered yes, %zu in the file; %d reads, %d partial, %d "
        "saw fewer entries than before\n",
        kWriters, kEntriesEach, answeredYes, kept, reads.load(), partial.load(), shrank.load());
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(partial.load(), 0);
    EXPECT_EQ(answeredYes, kWriters * kEntriesEach);
    // Every entry a writer was told was added is in the file.
    EXPECT_EQ(kept, static_cast<std::size_t>(kWriters * kEntriesEach));
    EXPECT_EQ(shrank.load(), 0);
}

}  // namespace
