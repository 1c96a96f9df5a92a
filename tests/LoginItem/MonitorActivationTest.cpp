// The activation handlers, their bounded waits for the service, and the camera's polling
// thread.

#include <fcntl.h>
#include <unistd.h>

#include "Platform/Media.h"
#include "tests/LoginItem/MonitorFixture.h"
#include "tests/support/HolderProcess.h"
#include "tests/support/MediaFixtureTree.h"

namespace sentrel::test {
namespace {

namespace fs = std::filesystem;

// The tests switch devices on and off in a media double and watch what the monitor does: it
// reports the status to the service, asks which processes use the device and hands events to the
// alert sink. While the camera is on, a polling thread keeps asking. Answers must be scripted
// before the device is switched, and since handlers run on other threads, the tests mostly wait
// for a recorded call or alert. The last test puts the same monitor on a fixture device tree that
// a real process opens.
class Activation : public MonitorFixture {
  protected:
    void SetUp() override {
        addBuiltInDevices();
        makeMonitor();
        ASSERT_TRUE(start());
    }
    std::vector<pid_t> alertedPids() const {
        std::vector<pid_t> pids;
        // An event without a process ID becomes -1, which keeps it apart from 0, the value for
        // nobody named.
        for (auto& e : alerts->items()) pids.push_back(e->processID.value_or(-1));
        return pids;
    }
};

TEST_F(Activation, TwoNamedProcessesGiveTwoEventsWithOneTimeStamp) {
    service->script("getVideoProcs", ServiceDouble::names(std::vector<pid_t>{501, 777}));
    media->setRunning(MediaType::Video, kCamera, 1);
    ASSERT_TRUE(alerts->waitFor(2));
    auto events = alerts->items();
    EXPECT_EQ(alertedPids(), (std::vector<pid_t>{501, 777}));
    // Both events come from one activation, so they share its time though they are separate
    // objects.
    EXPECT_EQ(events[0]->timeStamp, events[1]->timeStamp);
    EXPECT_NE(events[0], events[1]);
    for (auto& e : events) {
        EXPECT_EQ(e->device, camera);
        EXPECT_EQ(e->status, 1);
    }
    EXPECT_TRUE(alerts->onMainThread);
    auto calls = service->calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[1], "updateVideoStatus 1");  // before the query, which waits for it
    EXPECT_EQ(calls[2], "getVideoProcs polling=0");
    // The menu got the new state: camera on, microphone as last read.
    ASSERT_TRUE(menu->waitFor(2));
    // Entry 0 is the menu's state from before the activation; entry 1 is the one this change
    // caused.
    auto records = menu->items()[1];
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].status);
    EXPECT_FALSE(records[1].status);
}

TEST_F(Activation, NobodyNamedGivesProcessIDZero) {
    // An empty list and no list at all must end the same way: one event with process ID 0.
    for (ProcessList answer : {ProcessList(std::vector<pid_t>{}), ProcessList(std::nullopt)}) {
        service->script("getAudioProcs", ServiceDouble::names(answer));
        // The recorder keeps the events of the earlier round, so each round counts from here.
        std::size_t before = alerts->size();
        media->setRunning(MediaType::Audio, kMic, 1);
        ASSERT_TRUE(alerts->waitFor(before + 1));
        auto event = alerts->items().back();
        EXPECT_EQ(event->device, mic);
        EXPECT_EQ(event->processID, 0);
        // Off again: that passes the gate too, as an activation was alerted.
        media->setRunning(MediaType::Audio, kMic, 0);
        ASSERT_TRUE(alerts->waitFor(before + 2));
        EXPECT_EQ(alerts->items().back()->status, 0);
        EXPECT_FALSE(alerts->items().back()->processID);
        // Run on the main loop, as the monitor works with its alerts there. With the record
        // emptied, the second answer is judged as a first activation.
        mainLoop.sync([&] { monitor->alertBookkeeping().activationAlerts.clear(); });
    }
    EXPECT_EQ(monitor->videoMonitorThreadsStarted(), 0);  // the microphone has no thread
}

TEST_F(Activation, ASecondChangeWaitsBehindTheFirstHandler) {
    auto hold = std::make_shared<Latch>();
    // The camera's query stays unanswered until the latch opens, which keeps the first handler
    // busy.
    service->script("getVideoProcs", ServiceDouble::held(std::vector<pid_t>{501}, hold));
    media->setRunning(MediaType::Video, kCamera, 1);
    ASSERT_TRUE(serviceGot("getVideoProcs polling=0"));
    media->setRunning(MediaType::Audio, kMic, 1);
    // Long enough for the microphone's handler to have reported its status, had it not been
    // waiting.
    std::this_thread::sleep_for(200ms);
    auto calls = service->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "updateAudioStatus 1"), 0);
    EXPECT_FALSE(monitor->audioActive());  // not even re-read yet

    hold->open();
    ASSERT_TRUE(serviceGot("getAudioProcs"));
    calls = service->calls();
    auto query = std::find(calls.begin(), calls.end(), "getVideoProcs polling=0");
    auto audio = std::find(calls.begin(), calls.end(), "updateAudioStatus 1");
    EXPECT_LT(query, audio);
    ASSERT_TRUE(alerts->waitFor(2));
    // Nothing was scripted for the microphone's query, so its event names nobody: 0.
    EXPECT_EQ(alertedPids(), (std::vector<pid_t>{501, 0}));
}

TEST_F(Activation, AServiceThatFailsOrHangsCountsAsNamingNobody) {
    struct Case {
        const char* what;
        ServiceDouble::Answer answer;
        bool refuse;
        const char* line;
    } cases[] = {
        {"dies in the middle of the query", ServiceDouble::dies(50ms), false,
         "XPC: connection failed before getVideoProcs replied, going on without it"},
        {"never answers", ServiceDouble::hangs(), false,
         "XPC: no reply to getVideoProcs within 0.3 seconds, going on without it"},
        {"answers after the bound", ServiceDouble::late(std::vector<pid_t>{9999}, 600ms), false,
         "XPC: no reply to getVideoProcs within 0.3 seconds, going on without it"},
        {"cannot be reached", ServiceDouble::names({}), true,
         "XPC: failed to open a connection to the service"},
    };
    // The settings go in when a monitor is made, so the one from SetUp has to go before they are
    // changed.
    monitor.reset();
    settings.processQueryWait = 300ms;
    settings.pollInterval = 10s;  // keep the polling thread out of the way
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // New doubles for each case, so that counts start at zero and no scripted answer is left
        // from the case before.
        media = std::make_shared<MediaDouble>();
        addBuiltInDevices();
        service = ServiceDouble::create();
        alerts = std::make_shared<AlertRecorder>();
        makeMonitor();
        ASSERT_TRUE(start());
        // The log capture runs through all cases, so only the lines after this index belong to the
        // present one.
        std::size_t logged = logs.at(3).size();
        service->script("getVideoProcs", c.answer);
        service->refuseConnections(c.refuse);

        auto began = std::chrono::steady_clock::now();
        media->setRunning(MediaType::Video, kCamera, 1);
        ASSERT_TRUE(alerts->waitFor(1));
        // The bound is 300ms; the rest is room for a slow machine, yet far below a wait without
        // end.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);
        EXPECT_EQ(alerts->items()[0]->processID, 0);
        auto lines = logs.at(3);
        ASSERT_GT(lines.size(), logged);
        // (An unreachable service fails the polling thread's query the same way.)
        for (std::size_t i = logged; i < lines.size(); ++i) EXPECT_EQ(lines[i], c.line);

        // The next change is handled as usual once the service is back.
        service->refuseConnections(false);
        // Lets the camera's handler finish first, so the microphone's change is not mixed up with
        // the failed query.
        monitor->waitForHandlers();
        media->setRunning(MediaType::Audio, kMic, 1);
        ASSERT_TRUE(serviceGot("getAudioProcs"));
        // The alert came at about 300ms and this adds 400ms, which takes the test past the late
        // answer at 600ms.
        std::this_thread::sleep_for(400ms);  // the late answer, if any, has come by now
        // One alert for the camera and one for the microphone; a late answer let through would add
        // a third, for 9999.
        EXPECT_EQ(alerts->size(), 2u);
        monitor.reset();
    }
}

TEST_F(Activation, AListenerCalledOffTheMainThreadRunsTheHandlerInPlace) {
    // Changes the state without telling anyone, so the handler can run only through the direct
    // call on the next line.
    media->setRunning(MediaType::Audio, kMic, 1, /*notify=*/false);
    media->callListenersInPlace(MediaType::Audio, kMic);
    // Done by the time the call returns.
    EXPECT_TRUE(monitor->audioActive());
    auto calls = service->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "getAudioProcs");
}

TEST_F(Activation, AListenerCalledInPlaceFromWithinAHandlerRunsThereAndThen) {
    // The media layer may call a listener on whatever thread asks it something, a handler's
    // too: here the microphone's listener, while the camera's handler opens its connection.
    monitor->waitForHandlers();
    monitor.reset();
    // Exchanging the flag gives true just once after it is armed, so only the next connection
    // opened makes the nested call, and that call cannot nest again.
    auto armed = std::make_shared<std::atomic<bool>>(false);
    auto base = service->factory();
    auto devices = media;
    makeMonitor([armed, base, devices]() -> std::shared_ptr<ServiceConnection> {
        if (armed->exchange(false)) devices->callListenersInPlace(MediaType::Audio, kMic);
        return base();
    });
    ASSERT_TRUE(start());
    // The microphone is on but its listener has not been told, so the nested call finds a change
    // to handle.
    media->setRunning(MediaType::Audio, kMic, 1, /*notify=*/false);
    *armed = true;
    media->setRunning(MediaType::Video, kCamera, 1);
    // If the nested handler queued behind the camera's, each would wait for the other and neither
    // query would arrive.
    ASSERT_TRUE(serviceGot("getAudioProcs"));
    ASSERT_TRUE(serviceGot("getVideoProcs polling=0"));
    EXPECT_TRUE(monitor->audioActive());
    EXPECT_TRUE(monitor->videoActive());
}

// Sets a poll interval of 200ms before the monitor is made, so that several polls fit into a short
// test.
class Polling : public MonitorFixture {
  protected:
    void SetUp() override {
        addBuiltInDevices();
        settings.pollInterval = 200ms;
        makeMonitor();
        ASSERT_TRUE(start());
    }
};

TEST_F(Polling, AProcessJoiningWhileTheCameraStaysOnIsReportedWithinOnePoll) {
    // The activation's query and the polls have separate scripts; the polls use up theirs in the
    // order given here.
    service->script("getVideoProcs", ServiceDouble::names(std::vector<pid_t>{501}));
    service->script("getVideoProcs(polling)",
                    ServiceDouble::names(std::vector<pid_t>{501}));  // a repeat: dropped
    service->script("getVideoProcs(polling)", ServiceDouble::names(std::vector<pid_t>{}));
    service->script("getVideoProcs(polling)", ServiceDouble::names(std::vector<pid_t>{777}));
    media->setRunning(MediaType::Video, kCamera, 1);
    ASSERT_TRUE(alerts->waitFor(2));
    auto events = alerts->items();
    EXPECT_EQ(events[0]->processID, 501);
    EXPECT_EQ(events[1]->processID, 777);
    EXPECT_EQ(events[1]->status, 1);
    EXPECT_EQ(events[1]->device, camera);
    // Three polls: the repeat, the empty one, and the one that named the newcomer.
    EXPECT_LT(events[1]->timeStamp - events[0]->timeStamp, 3 * settings.pollInterval + 1500ms);
    // Longer than one interval, so at least one more poll falls due and must add no alert.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(alerts->size(), 2u);
}

TEST_F(Polling, OffAndOnWithinOneSleepKeepsOneThreadWhichEndsWhenTheCameraStaysOff) {
    media->setRunning(MediaType::Video, kCamera, 1);
    // The first poll proves that the thread runs; the switch off and on can then fall within its
    // next sleep.
    ASSERT_TRUE(serviceGot("getVideoProcs polling=1"));
    media->setRunning(MediaType::Video, kCamera, 0);
    ASSERT_TRUE(serviceGot("updateVideoStatus 0"));
    media->setRunning(MediaType::Video, kCamera, 1);
    // Each activation makes one such query, so the second shows that the camera's return has
    // reached its handler.
    ASSERT_TRUE(eventually([&] {
        auto calls = service->calls();
        return std::count(calls.begin(), calls.end(), "getVideoProcs polling=0") == 2;
    }));
    monitor->waitForHandlers();  // the second handler is through
    EXPECT_EQ(monitor->videoMonitorThreadsStarted(), 1);
    EXPECT_TRUE(monitor->videoMonitorThreadExecuting());

    media->setRunning(MediaType::Video, kCamera, 0);
    // The thread notices the camera is off only between sleeps; 1000ms allows for five intervals.
    EXPECT_TRUE(eventually([&] { return !monitor->videoMonitorThreadExecuting(); }, 1000ms));
    // Back on later: a new thread.
    media->setRunning(MediaType::Video, kCamera, 1);
    EXPECT_TRUE(eventually([&] { return monitor->videoMonitorThreadsStarted() == 2; }));
}

TEST_F(Polling, APollAnsweredAfterTheCameraWentOffRaisesNothing) {
    auto hold = std::make_shared<Latch>();
    service->script("getVideoProcs", ServiceDouble::names(std::vector<pid_t>{501}));
    // Keeps the poll's answer back until the camera's switch-off has reached the service.
    service->script("getVideoProcs(polling)", ServiceDouble::held(std::vector<pid_t>{777}, hold));
    media->setRunning(MediaType::Video, kCamera, 1);
    ASSERT_TRUE(serviceGot("getVideoProcs polling=1"));
    media->setRunning(MediaType::Video, kCamera, 0);
    ASSERT_TRUE(serviceGot("updateVideoStatus 0"));
    hold->open();
    EXPECT_TRUE(eventually([&] { return !monitor->videoMonitorThreadExecuting(); }, 1000ms));
    // An alert already posted to the main loop would arrive only now, so the check has to come
    // after this.
    mainLoop.drain();
    for (auto& e : alerts->items()) EXPECT_NE(e->processID, 777);
}

// The monitor on the real media layer: a real process opening the fixture camera node.
TEST(MonitorOnMediaFixture, AProcessOpeningTheCameraReachesTheHandlerAndTheService) {
    LogCapture logs;
    TempDir dir;
    MediaFixtureTree tree(dir.path());
    MainLoopThread mainLoop;
    auto service = ServiceDouble::create();
    service->script("getVideoProcs", ServiceDouble::names(std::vector<pid_t>{4242}));
    auto alerts = std::make_shared<AlertRecorder>();
    AVMonitor::Settings settings;
    settings.homeFolder = dir.path();
    auto monitor = AVMonitor::create(std::shared_ptr<platform::media::MediaSystem>(
                                         platform::media::makeLinuxMediaSystem(tree.settings)),
                                     service->factory(), settings);
    monitor->setAlertSink(alerts);
    bool started = false;
    // Monitoring is started on the main loop's thread, and sync() returns only once started has
    // been set.
    mainLoop.sync([&] { started = monitor->monitor(); });
    ASSERT_TRUE(started);
    EXPECT_EQ(monitor->camera()->localizedName(), "FaceTime HD Camera");
    EXPECT_EQ(monitor->mic()->localizedName(), "Built-in Microphone");
    {
        fs::path node = tree.cameraNode;
        // The node is opened in a process of its own. That process ends with this block, which
        // closes the node and turns the camera off again.
        HolderProcess holder({}, [node] { (void)::open(node.c_str(), O_RDONLY); });
        ASSERT_TRUE(alerts->waitFor(1));
        // The ID is the service double's scripted answer, not the holder's own, which shows that
        // the event takes it from the service.
        EXPECT_EQ(alerts->items()[0]->processID, 4242);
        EXPECT_TRUE(monitor->videoActive());
    }
    ASSERT_TRUE(service->waitForCalls(5));
    EXPECT_TRUE(eventually([&] { return !monitor->videoActive(); }));
    // The order matters: running handlers finish before the monitor goes, and work already posted
    // to the main loop is then carried out before the loop itself ends.
    monitor->waitForHandlers();
    monitor.reset();
    mainLoop.drain();
}

}  // namespace
}  // namespace sentrel::test
