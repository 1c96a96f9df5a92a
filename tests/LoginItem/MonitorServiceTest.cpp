// The monitor on the real transport, against a service process that dies in the middle of a
// query.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "LoginItem/XPCServiceConnection.h"
#include "Platform/Task.h"
#include "tests/LoginItem/MonitorFixture.h"

namespace sentrel::test {
namespace {

class RealTransport : public MonitorFixture {
  protected:
    void SetUp() override {
        socketRoot = home.path() / "sockets";
        platform::SpawnOptions spawn;
        spawn.reap = false;
        auto started = platform::spawnProgram(MONITOR_SERVICE_STUB, {socketRoot.string()}, spawn);
        ASSERT_TRUE(started.launched);
        stub = started.pid;
        ASSERT_TRUE(eventually(
            [&] { return std::filesystem::exists(socketRoot / std::to_string(::getuid())); }));
        options.socketRoot = socketRoot;
        options.expectedPeerUid = ::getuid();
        options.launchOnDemand = false;
        options.bundle = std::nullopt;
    }
    void TearDown() override {
        MonitorFixture::TearDown();
        if (stub > 0) {
            ::kill(stub, SIGKILL);
            ::waitpid(stub, nullptr, 0);
        }
    }

    std::filesystem::path socketRoot;
    platform::xpc::ClientOptions options;
    pid_t stub = -1;
};

TEST_F(RealTransport, AServiceDyingInAQueryDoesNotStallTheHandler) {
    addBuiltInDevices();
    makeMonitor(xpcServiceConnectionFactory(options));
    bool started = false;
    mainLoop.sync([&] { started = monitor->monitor(); });
    ASSERT_TRUE(started);
    EXPECT_TRUE(logs.at(3).empty());  // initialize went through

    auto began = std::chrono::steady_clock::now();
    media->setRunning(MediaType::Audio, kMic, 1);
    ASSERT_TRUE(alerts->waitFor(1));
    // Well inside the query bound: the broken connection ends the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    EXPECT_EQ(alerts->items()[0]->processID, 0);
    EXPECT_EQ(logs.at(3), std::vector<std::string>{
                              "XPC: connection failed before getAudioProcs replied, going on "
                              "without it"});
    int status = 0;
    ASSERT_EQ(::waitpid(stub, &status, 0), stub);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    stub = -1;

    // With the service gone for good, the next change fails at once and is still reported.
    began = std::chrono::steady_clock::now();
    media->setRunning(MediaType::Audio, kMic, 0);
    ASSERT_TRUE(alerts->waitFor(2));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
}

}  // namespace
}  // namespace sentrel::test
