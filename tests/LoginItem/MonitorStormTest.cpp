// A flapping device while a handler waits for the service: the changes that pile up behind it
// are handled by one further run that reads the state afresh, not one run each. One run per
// change filled the global queue with threads waiting for the monitor's lock, and the reply
// the lock's holder waited for had no thread left to run on.

#include "tests/LoginItem/MonitorFixture.h"

namespace sentrel::test {
namespace {

class Storm : public MonitorFixture {
  protected:
    void SetUp() override {
        addBuiltInDevices();
        makeMonitor();
        ASSERT_TRUE(start());
    }
    long count(const std::string& call) const {
        auto calls = service->calls();
        return std::count(calls.begin(), calls.end(), call);
    }
};

TEST_F(Storm, ChangesBehindAWaitingHandlerAreReadOnceAndTheLastStateIsReported) {
    auto hold = std::make_shared<Latch>();
    service->script("getVideoProcs", ServiceDouble::held(std::vector<pid_t>{501}, hold));
    media->setRunning(MediaType::Video, kCamera, 1);
    ASSERT_TRUE(serviceGot("getVideoProcs polling=0"));

    for (int i = 0; i < 500; ++i) {
        media->setRunning(MediaType::Video, kCamera, 0);
        media->setRunning(MediaType::Video, kCamera, 1);
    }
    media->setRunning(MediaType::Video, kCamera, 0);
    mainLoop.drain();  // every listener call has run
    hold->open();

    ASSERT_TRUE(eventually([&] { return count("updateVideoStatus 0") >= 1; }));
    std::this_thread::sleep_for(300ms);
    // The first handler and at most one more behind it (plus one that may have started
    // between its read and a later change).
    EXPECT_LE(count("updateVideoStatus 1") + count("updateVideoStatus 0"), 3);
    auto calls = service->calls();
    auto last = std::find_if(calls.rbegin(), calls.rend(), [](const std::string& c) {
        return c.rfind("updateVideoStatus", 0) == 0;
    });
    ASSERT_NE(last, calls.rend());
    EXPECT_EQ(*last, "updateVideoStatus 0");
    EXPECT_FALSE(monitor->videoActive());
}

TEST_F(Storm, AChangeAfterTheQueuedHandlerReadTheStateGetsAHandlerOfItsOwn) {
    media->setRunning(MediaType::Video, kCamera, 1);
    ASSERT_TRUE(serviceGot("getVideoProcs polling=0"));
    ASSERT_TRUE(eventually([&] { return monitor->videoActive(); }));
    media->setRunning(MediaType::Video, kCamera, 0);
    ASSERT_TRUE(serviceGot("updateVideoStatus 0"));
    media->setRunning(MediaType::Video, kCamera, 1);
    ASSERT_TRUE(eventually([&] { return count("getVideoProcs polling=0") == 2; }));
    EXPECT_TRUE(monitor->videoActive());
}

}  // namespace
}  // namespace sentrel::test
