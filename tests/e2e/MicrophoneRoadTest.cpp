// The road of one microphone event through the real programs: a real recording client of the
// real sound server, the capture substream running, the agent asking the service, the alert
// and the user's answer.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "tests/e2e/E2EWorld.h"

namespace {

using namespace std::chrono_literals;
using sentrel::test::E2EWorld;
using sentrel::test::ServerNotification;

// parecord is a link to pacat: the alert names it as it was started, by the link.
auto activationOf(pid_t pid, const std::string& name = "parecord") {
    return [pid, name](const ServerNotification& n) {
        return n.summary == "Audio Device became active" &&
               n.body == "Built-in Microphone\nprocess: " + name + " (" + std::to_string(pid) + ")";
    };
}

class MicrophoneRoad : public ::testing::Test {
  protected:
    void SetUp() override {
        SENTREL_REQUIRE_E2E_WORLD(world);
        ASSERT_TRUE(world.startAgent()) << world.diagnostics();
    }
    E2EWorld world;
};

TEST_F(MicrophoneRoad, TheRecorderIsNamedAndBlockKillsIt) {
    pid_t recorder = world.startRecorder();
    ASSERT_GT(recorder, 0) << world.error();
    world.setMicrophoneRunning(true);

    auto alert = world.waitForNotification(activationOf(recorder), 15s);
    ASSERT_TRUE(alert) << world.diagnostics();
    ASSERT_TRUE(world.invoke(alert->id, "action"));
    int status = 0;
    ASSERT_TRUE(E2EWorld::waitForExit(recorder, 10s, &status)) << world.diagnostics();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// A native client shares nothing with the pulse server, only with the PipeWire server.
TEST_F(MicrophoneRoad, ANativeRecorderIsNamedToo) {
    pid_t recorder = world.startRecorder(true);
    ASSERT_GT(recorder, 0) << world.error();
    world.setMicrophoneRunning(true);
    auto alert = world.waitForNotification(activationOf(recorder, "pw-record"), 15s);
    E2EWorld::stop(recorder);
    ASSERT_TRUE(alert) << world.diagnostics();
}

TEST_F(MicrophoneRoad, StoppingGivesTheDeactivationAlertWhichRemovesItself) {
    pid_t recorder = world.startRecorder();
    ASSERT_GT(recorder, 0) << world.error();
    world.setMicrophoneRunning(true);
    auto alert = world.waitForNotification(activationOf(recorder), 15s);
    ASSERT_TRUE(alert) << world.diagnostics();
    ASSERT_TRUE(world.invoke(alert->id, "default"));

    E2EWorld::stop(recorder);
    world.setMicrophoneRunning(false);
    auto off = world.waitForNotification(
        [](const ServerNotification& n) { return n.summary == "Audio Device became inactive"; },
        10s);
    ASSERT_TRUE(off) << world.diagnostics();
    EXPECT_TRUE(world.waitForClose(off->id, 6s)) << world.diagnostics();
}

}  // namespace
