// What the agent says about a camera user whose name or executable it cannot take at its word:
// a file name that is not UTF-8 or holds a direction control, and a process that hides its
// executable link and names itself after an allowed program. Real agent, service and
// notification server.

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

using namespace std::chrono_literals;
using sentrel::test::E2EWorld;
using sentrel::test::ServerNotification;
namespace plist = platform::plist;

bool offers(const ServerNotification& n, const std::string& action) {
    return std::find(n.actions.begin(), n.actions.end(), action) != n.actions.end();
}

// The activation alert naming this process id, whatever name comes before it.
auto activationFor(pid_t pid) {
    const std::string tail = " (" + std::to_string(pid) + ")";
    return [tail](const ServerNotification& n) {
        return n.summary == "Video Device became active" && n.body.size() > tail.size() &&
               n.body.compare(n.body.size() - tail.size(), tail.size(), tail) == 0;
    };
}

// The camera's deactivation alert shown after the alert with this id.
auto deactivationAfter(std::uint32_t id) {
    return [id](const ServerNotification& n) {
        return n.id > id && n.summary == "Video Device became inactive";
    };
}

class ProcessNames : public ::testing::Test {
  protected:
    void SetUp() override { SENTREL_REQUIRE_E2E_WORLD(world); }

    // The allow-list as the service writes it: root's, readable by all.
    void allow(const std::string& path) {
        const plist::Value list(
            plist::Array{plist::Dictionary{{"processPath", path}, {"device", 2}}});
        ASSERT_TRUE(plist::writeFileAtomically(world.whitelistFile(), list));
        ASSERT_EQ(::chown(world.whitelistFile().c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(world.whitelistFile().c_str(), 0644), 0);
    }

    E2EWorld world;
};

TEST_F(ProcessNames, NamesThatAreNotPlainTextAreShownSafelyAndBlockStillKills) {
    ASSERT_TRUE(world.startAgent()) << world.diagnostics();
    struct Case {
        std::string fileName, shown;
    } cases[] = {
        // One byte that is not UTF-8: once the alert named nobody and offered no "block".
        {"bad\xff"
         "cam",
         "bad\xef\xbf\xbd"
         "cam"},
        // A right-to-left override would show the name reversed from there on.
        {"cam\xe2\x80\xae"
         "gpj.exe",
         "cam\\u202egpj.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        const auto program = world.cameraUserCopy(c.fileName);
        ASSERT_FALSE(program.empty());
        E2EWorld::CameraUserStart how;
        how.program = program;
        pid_t user = world.startCameraUser(how);
        ASSERT_GT(user, 0) << world.error();

        auto alert = world.waitForNotification(activationFor(user), 15s);
        ASSERT_TRUE(alert) << world.diagnostics();
        EXPECT_EQ(alert->body,
                  "FaceTime HD Camera\nprocess: " + c.shown + " (" + std::to_string(user) + ")");
        EXPECT_TRUE(offers(*alert, "block"));

        ASSERT_TRUE(world.invoke(alert->id, "action"));
        int status = 0;
        ASSERT_TRUE(E2EWorld::waitForExit(user, 10s, &status)) << world.diagnostics();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        ASSERT_TRUE(world.waitForNotification(deactivationAfter(alert->id), 10s))
            << world.diagnostics();
    }
}

// The stand-in's own path is on the allow-list. Run plainly it raises no alert; run with that
// path as its argv[0] and its executable link hidden, it is alerted as unverified, and "allow"
// offers no "always allow".
TEST_F(ProcessNames, AHiddenExecutableNamedAfterAnAllowedProgramIsAlertedAsUnverified) {
    const std::string allowed = world.cameraUserProgram().string();
    allow(allowed);
    ASSERT_TRUE(world.startAgent()) << world.diagnostics();

    pid_t plain = world.startCameraUser();
    ASSERT_GT(plain, 0) << world.error();
    std::this_thread::sleep_for(4s);  // the query, its sampling and an alert, had there been one
    EXPECT_FALSE(world.waitForNotification(activationFor(plain), 0ms)) << "the list was not read";
    E2EWorld::stop(plain);
    std::this_thread::sleep_for(1s);

    E2EWorld::CameraUserStart how;
    how.argv0 = allowed;
    how.undumpable = true;
    pid_t hidden = world.startCameraUser(how);
    ASSERT_GT(hidden, 0) << world.error();
    auto alert = world.waitForNotification(activationFor(hidden), 15s);
    ASSERT_TRUE(alert) << world.diagnostics();
    // The kernel's name keeps 15 bytes of the file name.
    EXPECT_EQ(alert->body, "FaceTime HD Camera\nprocess: sentrel-e2e-cam (unverified) (" +
                               std::to_string(hidden) + ")");
    EXPECT_TRUE(offers(*alert, "block"));

    ASSERT_TRUE(world.invoke(alert->id, "other"));  // "allow"
    EXPECT_FALSE(world.confirmAlwaysAllow(3s)) << "an always-allow window opened";
    auto list = plist::readFile(world.whitelistFile());
    ASSERT_TRUE(list && list->array());
    EXPECT_EQ(list->array()->size(), 1u);
    E2EWorld::stop(hidden);
}

}  // namespace
