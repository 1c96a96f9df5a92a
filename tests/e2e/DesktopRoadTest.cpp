// What a desktop user expects of the running agent, with the real programs: one agent per
// user, a clean end when the session ends, alerts that fit the desktop, and the removal of
// an always-allowed program through the agent's command line (the preferences window's road).

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "Platform/PropertyList.h"
#include "tests/e2e/E2EWorld.h"

namespace {

namespace plist = platform::plist;
using namespace std::chrono_literals;
using sentrel::test::E2EWorld;
using sentrel::test::ServerNotification;

// Longer than a second agent keeps trying for the lock.
constexpr auto kLockPatienceAndMore = 4s;

class DesktopRoad : public ::testing::Test {
  protected:
    void SetUp() override {
        SENTREL_REQUIRE_E2E_WORLD(world);
        ASSERT_TRUE(world.startAgent()) << world.diagnostics();
    }
    bool alive(pid_t pid) const { return ::kill(pid, 0) == 0; }
    E2EWorld world;
};

TEST_F(DesktopRoad, ASecondStartEndsAtOnceAndTheFirstAgentStaysTheOnlyOne) {
    const std::size_t initializes = world.agentLog().count("Sentrel starting");
    for (bool asUser : {false, true}) {
        SCOPED_TRACE(asUser ? "started as the user" : "started as root");
        pid_t second = world.startAnotherAgent({}, asUser);
        ASSERT_GT(second, 0);
        int status = -1;
        ASSERT_TRUE(E2EWorld::waitForExit(second, 20s, &status)) << world.diagnostics();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(world.agentLog().count("another Sentrel Helper already runs for this user"), 2)
        << world.diagnostics();
    EXPECT_TRUE(alive(world.agent()));
    // Neither got as far as a menu or a monitor of its own.
    EXPECT_EQ(world.agentLog().count("Sentrel starting"), initializes);
}

TEST_F(DesktopRoad, AnAgentStartedWhileTheOldOneEndsTakesOver) {
    // What a reinstall does: the old agent is signalled and the new one started at once.
    ASSERT_EQ(::kill(world.agent(), SIGTERM), 0);
    pid_t next = world.startAnotherAgent({}, false);
    ASSERT_GT(next, 0);
    ASSERT_TRUE(E2EWorld::waitForExit(world.agent(), 10s)) << world.diagnostics();
    EXPECT_TRUE(world.agentLog().waitFor("SIGTERM received, ending", 2s));
    std::this_thread::sleep_for(kLockPatienceAndMore);
    EXPECT_TRUE(alive(next)) << world.diagnostics();
    EXPECT_EQ(world.agentLog().count("another Sentrel Helper already runs for this user"), 0);
}

TEST_F(DesktopRoad, AlertsCarryTheAgentsIconAndOnlyActivationsAreCritical) {
    pid_t user = world.startCameraUser();
    ASSERT_GT(user, 0) << world.error();
    auto on = world.waitForNotification(
        [](const ServerNotification& n) { return n.summary == "Video Device became active"; }, 15s);
    ASSERT_TRUE(on) << world.diagnostics();
    EXPECT_EQ(on->urgency, 2);
    EXPECT_TRUE(on->appIcon.starts_with("file:///")) << on->appIcon;
    EXPECT_TRUE(on->appIcon.ends_with("/Contents/Resources/AppIcon.png")) << on->appIcon;
    EXPECT_EQ(on->imagePath, on->appIcon);

    E2EWorld::stop(user);
    auto off = world.waitForNotification(
        [](const ServerNotification& n) { return n.summary == "Video Device became inactive"; },
        15s);
    ASSERT_TRUE(off) << world.diagnostics();
    EXPECT_EQ(off->urgency, 1);
    EXPECT_EQ(off->appIcon, on->appIcon);
}

TEST_F(DesktopRoad, SigtermWritesTheClosingLinesAndWithdrawsTheOpenAlerts) {
    pid_t user = world.startCameraUser();
    ASSERT_GT(user, 0) << world.error();
    auto on = world.waitForNotification(
        [](const ServerNotification& n) { return n.summary == "Video Device became active"; }, 15s);
    ASSERT_TRUE(on) << world.diagnostics();

    ASSERT_EQ(::kill(world.agent(), SIGTERM), 0);
    int status = -1;
    ASSERT_TRUE(E2EWorld::waitForExit(world.agent(), 10s, &status)) << world.diagnostics();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const auto closed = world.closedByAgent();
    EXPECT_NE(std::find(closed.begin(), closed.end(), on->id), closed.end())
        << "the open alert was left on screen\n"
        << world.diagnostics();
    EXPECT_TRUE(world.agentLog().waitFor("SIGTERM received, ending", 2s));
    EXPECT_TRUE(world.agentLog().waitFor("Sentrel ending", 2s)) << world.diagnostics();
    EXPECT_TRUE(world.agentLog().waitFor("logging deinitialized (login item)", 2s));
    E2EWorld::stop(user);
}

TEST_F(DesktopRoad, TheRemovalModeOfASecondAgentTakesTheEntryOffTheFileAndEnds) {
    // An allow-list as the service keeps it: root's file in the user's folder.
    const plist::Array entries{
        plist::Value(plist::Dictionary{{"processPath", std::string("/usr/bin/cheese")},
                                       {"device", std::int64_t(2)}}),
        plist::Value(plist::Dictionary{{"processPath", std::string("/usr/bin/arecord")},
                                       {"device", std::int64_t(1)}})};
    ASSERT_TRUE(plist::writeFileAtomically(world.whitelistFile(), plist::Value(entries)));
    ASSERT_EQ(::chown(world.whitelistFile().c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(world.whitelistFile().c_str(), 0644), 0);

    // As the preferences window runs it: as the user, while the user's agent runs.
    pid_t removal = world.startAnotherAgent({"/usr/bin/cheese", "2"}, true);
    int status = -1;
    ASSERT_TRUE(E2EWorld::waitForExit(removal, 40s, &status)) << world.diagnostics();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << world.diagnostics();
    auto list = plist::readFile(world.whitelistFile());
    ASSERT_TRUE(list && list->array()) << world.diagnostics();
    ASSERT_EQ(list->array()->size(), 1u);
    EXPECT_EQ(*(*list->array())[0].dictionary()->at("processPath").string(), "/usr/bin/arecord");

    // An entry that is not there: the service says no, and the run says so.
    removal = world.startAnotherAgent({"/usr/bin/cheese", "2"}, true);
    ASSERT_TRUE(E2EWorld::waitForExit(removal, 40s, &status)) << world.diagnostics();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_TRUE(alive(world.agent()));
}

}  // namespace
