// The road of one camera event through the real programs: the camera turns on with a user,
// the agent asks the service, the alert reaches the notification server, and the user's
// answer comes back.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "Platform/PropertyList.h"
#include "tests/e2e/E2EWorld.h"

namespace {

using namespace std::chrono_literals;
using sentrel::test::E2EWorld;
using sentrel::test::ServerNotification;

std::string named(pid_t pid) {
    return "process: sentrel-e2e-camera-user (" + std::to_string(pid) + ")";
}

auto activationOf(pid_t pid) {
    return [pid](const ServerNotification& n) {
        return n.summary == "Video Device became active" &&
               n.body.find(named(pid)) != std::string::npos;
    };
}

bool isCameraOff(const ServerNotification& n) {
    return n.summary == "Video Device became inactive";
}

class CameraRoad : public ::testing::Test {
  protected:
    void SetUp() override {
        SENTREL_REQUIRE_E2E_WORLD(world);
        ASSERT_TRUE(world.startAgent()) << world.diagnostics();
    }
    E2EWorld world;
};

TEST_F(CameraRoad, TheUserIsNamedAndBlockKillsIt) {
    pid_t user = world.startCameraUser();
    ASSERT_GT(user, 0) << world.error();

    auto alert = world.waitForNotification(activationOf(user), 15s);
    ASSERT_TRUE(alert) << world.diagnostics();
    // The device's name on its own line, then the process; "block" is the action button.
    EXPECT_EQ(alert->body, "FaceTime HD Camera\n" + named(user));
    EXPECT_NE(std::find(alert->actions.begin(), alert->actions.end(), "block"),
              alert->actions.end());
    EXPECT_NE(std::find(alert->actions.begin(), alert->actions.end(), "allow"),
              alert->actions.end());

    ASSERT_TRUE(world.invoke(alert->id, "action"));
    int status = 0;
    ASSERT_TRUE(E2EWorld::waitForExit(user, 10s, &status)) << world.diagnostics();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST_F(CameraRoad, TheDeactivationAlertFollowsAndRemovesItselfAfterTwoSeconds) {
    pid_t user = world.startCameraUser();
    ASSERT_GT(user, 0) << world.error();
    auto alert = world.waitForNotification(activationOf(user), 15s);
    ASSERT_TRUE(alert) << world.diagnostics();
    // Answered with the body: allowed for now, nothing to put on the list window-wise yet.
    ASSERT_TRUE(world.invoke(alert->id, "default"));

    E2EWorld::stop(user);
    auto off = world.waitForNotification(isCameraOff, 10s);
    ASSERT_TRUE(off) << world.diagnostics();
    EXPECT_EQ(off->body, "FaceTime HD Camera");
    const auto shown = E2EWorld::Clock::now();
    ASSERT_TRUE(world.waitForClose(off->id, 6s)) << world.diagnostics();
    const auto after = E2EWorld::Clock::now() - shown;
    // Removed by the agent itself, about two seconds after it was shown.
    EXPECT_GE(after, 1500ms);
    std::printf("deactivation alert removed %lld ms after it was seen\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(after).count()));
}

TEST_F(CameraRoad, AllowAlwaysPutsTheUserOnTheListAndItsNextRunRaisesNoAlert) {
    pid_t user = world.startCameraUser();
    ASSERT_GT(user, 0) << world.error();
    auto alert = world.waitForNotification(activationOf(user), 15s);
    ASSERT_TRUE(alert) << world.diagnostics();

    ASSERT_TRUE(world.invoke(alert->id, "other"));  // "allow"
    ASSERT_TRUE(world.confirmAlwaysAllow(10s)) << "the always-allow window did not show\n"
                                               << world.diagnostics();
    std::optional<platform::plist::Value> list;
    for (int i = 0; i < 100 && !list; ++i) {
        list = platform::plist::readFile(world.whitelistFile());
        if (!list) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(list && list->array()) << world.diagnostics();
    ASSERT_EQ(list->array()->size(), 1u);
    const auto& entry = *(*list->array())[0].dictionary();
    EXPECT_EQ(*entry.at("processPath").string(), world.cameraUserProgram().string());
    EXPECT_EQ(entry.at("device").integer(), 2);

    E2EWorld::stop(user);
    ASSERT_TRUE(world.waitForNotification(isCameraOff, 10s)) << world.diagnostics();
    const std::size_t before = world.notifications().size();

    // The same program again. A user the service could not name would still raise an alert
    // (without a process), so no activation alert at all means it was named and dropped.
    pid_t again = world.startCameraUser();
    ASSERT_GT(again, 0) << world.error();
    // Long enough for the activation query, its sampling and the alert.
    std::this_thread::sleep_for(4s);
    const auto all = world.notifications();
    for (std::size_t i = before; i < all.size(); ++i)
        EXPECT_NE(all[i].summary, "Video Device became active") << "alerted: " << all[i].body;
    E2EWorld::stop(again);
}

TEST_F(CameraRoad, ASecondUserJoiningWhileTheCameraStaysOnIsAlertedWithinOnePoll) {
    pid_t first = world.startCameraUser();
    ASSERT_GT(first, 0) << world.error();
    auto alert = world.waitForNotification(activationOf(first), 15s);
    ASSERT_TRUE(alert) << world.diagnostics();

    pid_t second = world.startCameraUser();
    ASSERT_GT(second, 0) << world.error();
    const auto joined = E2EWorld::Clock::now();
    // One poll every 5 seconds, plus a second of sampling and the server's round trip.
    auto next = world.waitForNotification(activationOf(second), 10s);
    ASSERT_TRUE(next) << world.diagnostics();
    std::printf("second camera user alerted %lld ms after it joined\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           E2EWorld::Clock::now() - joined)
                                           .count()));
    E2EWorld::stop(second);
    E2EWorld::stop(first);
}

}  // namespace

namespace {

std::vector<std::string> clientLines(E2EWorld& world, const std::vector<std::string>& requests,
                                     const std::filesystem::path& output) {
    const pid_t client = world.startClient(requests, output);
    if (client <= 0 || !E2EWorld::waitForExit(client, 60s)) return {};
    std::ifstream in(output);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

// Root's SIGKILL on a vetted client's word, with the real enumerator: a root process the
// service never named lives on, the camera user it named to that client is killed.
TEST(CameraKill, OnlyTheCameraUserTheServiceNamedToTheClientIsKilled) {
    E2EWorld world;
    SENTREL_REQUIRE_E2E_WORLD(world);
    ASSERT_GT(world.startService(), 0) << world.error();
    const pid_t rootProcess = ::fork();
    if (rootProcess == 0) {
        for (;;) ::pause();
    }
    ASSERT_GT(rootProcess, 0);
    sentrel::test::TempDir out;

    // The idle baseline, then the camera goes on with a user.
    ASSERT_EQ(
        clientLines(world, {"updateVideoStatus", "0", "updateVideoStatus", "1"}, out / "baseline")
            .size(),
        3u)
        << world.diagnostics();
    const pid_t user = world.startCameraUser();
    ASSERT_GT(user, 0) << world.error();
    const std::string root = std::to_string(rootProcess), named = std::to_string(user);
    // The query's report clean-up leaves the user's own files in /tmp alone, even one named
    // like a report of the process it sampled.
    std::string letters;
    for (const char digit : std::to_string(::getpid() % 10000 + 10000).substr(1))
        letters += static_cast<char>('a' + (digit - '0'));
    const std::vector<std::filesystem::path> usersFiles = {
        "/tmp/x-" + letters + ".sample.txt",
        "/tmp/sentrel-e2e-camera-user_2026-12-24_213000_" + letters + ".sample.txt"};
    for (const auto& file : usersFiles) {
        sentrel::test::writeFile(file, "mine");
        ASSERT_EQ(::chown(file.c_str(), world.user().uid, world.user().gid), 0);
        ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    }
    const auto lines = clientLines(
        world, {"kill", root, "kill", named, "getVideoProcs", "0", "kill", named}, out / "kill");
    ASSERT_EQ(lines.size(), 5u) << world.diagnostics();
    EXPECT_EQ(lines[1], "kill: NO");
    EXPECT_EQ(lines[2], "kill: NO");  // not named yet
    EXPECT_EQ(lines[3], "getVideoProcs: (" + named + ")");
    EXPECT_EQ(lines[4], "kill: YES");

    int status = 0;
    ASSERT_TRUE(E2EWorld::waitForExit(user, 10s, &status)) << world.diagnostics();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(::waitpid(rootProcess, &status, WNOHANG), 0);
    ::kill(rootProcess, SIGKILL);
    ::waitpid(rootProcess, nullptr, 0);
    for (const auto& file : usersFiles) {
        EXPECT_TRUE(std::filesystem::exists(file)) << file;
        std::filesystem::remove(file);
    }
    EXPECT_NE(
        world.serviceLog().find("XPC: refused to kill " + root + " (not named to this client)"),
        std::string::npos)
        << world.serviceLog();
}
