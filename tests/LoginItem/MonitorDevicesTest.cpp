// Every camera and every microphone: the second device of a kind raises its own alerts, the
// service hears one state per kind, and devices plugged in or out after start are watched or
// dropped, in the menu too.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "Platform/Media.h"
#include "tests/LoginItem/MonitorFixture.h"
#include "tests/support/HolderProcess.h"
#include "tests/support/MediaFixtureTree.h"
#include "tests/support/SoundServer.h"

namespace sentrel::test {
namespace {

namespace fs = std::filesystem;

// Runs a monitor with several cameras and microphones and checks what comes out of it: the alerts,
// the status calls to the service and the newest menu. The Devices tests use the doubles, while
// the later ones run the Linux media layer on a fixture tree and, at the end, on a sound server. A
// usual round scripts the service's answer to the process query, makes a device busy, waits for
// the alert count to grow and then reads the new alert by its index. The answer has to be scripted
// before the device starts, because the query follows the start at once.
constexpr platform::media::ObjectID kUsbCamera = 0x10004;
constexpr platform::media::ObjectID kHeadset = 0x20002;

// The names the newest menu shows, with their states.
std::vector<std::pair<std::string, bool>> lastMenu(const MenuRecorder& menu) {
    // With no menu shown yet the result is empty, not an error, so a polling caller simply tries
    // again.
    std::vector<std::pair<std::string, bool>> lines;
    auto all = menu.items();
    if (all.empty()) return lines;
    for (auto& record : all.back())
        lines.emplace_back(record.device->localizedName(), record.status);
    return lines;
}

// Keeps the status reports in the order the service got them and leaves out the process queries.
// The rfind from position 0 matches only at the start of the call, so it works as a prefix test.
std::vector<std::string> statusCalls(const ServiceDouble& service) {
    std::vector<std::string> calls;
    for (auto& call : service.calls())
        if (call.rfind("update", 0) == 0) calls.push_back(call);
    return calls;
}

// Both extra devices are added before the monitor is made, so they count as present at start. The
// tests for later arrivals add their own.
class Devices : public MonitorFixture {
  protected:
    void SetUp() override {
        addBuiltInDevices();
        usbCamera = media->addDevice(MediaType::Video, "USB Webcam", "Logi", kUsbCamera);
        headset = media->addDevice(MediaType::Audio, "USB Headset", "Jabra", kHeadset, "mic");
        makeMonitor();
        // A fatal failure here keeps the test body from running on a monitor that did not start.
        ASSERT_TRUE(start());
    }
    std::shared_ptr<FakeCaptureDevice> usbCamera, headset;
};

// Exactly one listener per device is expected: 0 would mean a device nobody watches, 2 a device
// registered twice. The menu lists the cameras before the microphones, and within each kind the
// built-in one comes first.
TEST_F(Devices, EveryDeviceIsWatchedAndListedTheChosenOneFirst) {
    for (auto id : {kCamera, kUsbCamera}) EXPECT_EQ(media->listenerCount(MediaType::Video, id), 1u);
    for (auto id : {kMic, kHeadset}) EXPECT_EQ(media->listenerCount(MediaType::Audio, id), 1u);
    EXPECT_EQ(lastMenu(*menu),
              (std::vector<std::pair<std::string, bool>>{{"FaceTime HD Camera", false},
                                                         {"USB Webcam", false},
                                                         {"Built-in Microphone", false},
                                                         {"USB Headset", false}}));
}

// The service is told the state of the whole kind, not of the device that changed. Second on,
// first on, second off and first off therefore give 1, 1, 1, 0: the third report is still 1
// because the first device is running.
TEST_F(Devices, TheSecondOfEachKindRaisesItsOwnAlertAndTheServiceHearsOneStatePerKind) {
    struct Case {
        MediaType type;
        platform::media::ObjectID first, second;
        const char* query;
        const char* status;
    } cases[] = {
        {MediaType::Video, kCamera, kUsbCamera, "getVideoProcs", "updateVideoStatus"},
        {MediaType::Audio, kMic, kHeadset, "getAudioProcs", "updateAudioStatus"},
    };
    // Both rounds share one monitor and its records, so each round counts from where the last one
    // ended. With four alerts left by the video round, the audio round reads items 4 to 7.
    for (auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto secondDevice = c.type == MediaType::Video ? usbCamera : headset;
        auto firstDevice = c.type == MediaType::Video ? camera : mic;
        // Two queued answers serve the two activations in turn: 601 goes to the second device,
        // which starts first, and 602 to the first device. A mix-up of the two would show in the
        // process IDs.
        service->script(c.query, ServiceDouble::names(std::vector<pid_t>{601}));
        service->script(c.query, ServiceDouble::names(std::vector<pid_t>{602}));
        const std::size_t before = alerts->size();
        const std::size_t statusBefore = statusCalls(*service).size();
        const std::string on = std::string(c.status) + " 1", off = std::string(c.status) + " 0";

        // The second device alone: its alert, naming it.
        media->setRunning(c.type, c.second, 1);
        ASSERT_TRUE(alerts->waitFor(before + 1));
        auto event = alerts->items()[before];
        EXPECT_EQ(event->device, secondDevice);
        EXPECT_EQ(event->processID, 601);
        // The first joins while the second runs: an alert for it too, the state stays 1.
        media->setRunning(c.type, c.first, 1);
        ASSERT_TRUE(alerts->waitFor(before + 2));
        EXPECT_EQ(alerts->items()[before + 1]->device, firstDevice);
        EXPECT_EQ(alerts->items()[before + 1]->processID, 602);
        // One goes off: its deactivation, but the service still hears 1; then the other.
        media->setRunning(c.type, c.second, 0);
        ASSERT_TRUE(alerts->waitFor(before + 3));
        EXPECT_EQ(alerts->items()[before + 2]->device, secondDevice);
        EXPECT_EQ(alerts->items()[before + 2]->status, 0);
        media->setRunning(c.type, c.first, 0);
        ASSERT_TRUE(alerts->waitFor(before + 4));
        EXPECT_EQ(alerts->items()[before + 3]->device, firstDevice);
        // The calls are read without a further wait, so the status report of a change has to be
        // recorded by the time its alert arrives.
        auto calls = statusCalls(*service);
        calls.erase(calls.begin(), calls.begin() + long(statusBefore));
        EXPECT_EQ(calls, (std::vector<std::string>{on, on, on, off}));
        // The last alert can arrive while its handler is still finishing, so the round waits for
        // it before the next one scripts new answers.
        monitor->waitForHandlers();
    }
}

// Two devices of a kind that turn on before one handler runs: one question to the service,
// and an event for each device with its answer.
TEST_F(Devices, TwoDevicesTurningOnInOneHandlerRunGetAnEventEach) {
    service->script("getAudioProcs", ServiceDouble::names(std::vector<pid_t>{603}));
    // The headset goes on first and the microphone second, and the handler that follows has to
    // find both running. Only one answer is scripted, so both events must share it.
    media->setRunning(MediaType::Audio, kHeadset, 1, false);
    media->setRunning(MediaType::Audio, kMic, 1);
    ASSERT_TRUE(alerts->waitFor(2));
    // The records are read only after the handlers are done, so that an extra alert or a second
    // query would be seen too.
    monitor->waitForHandlers();
    // A set, because the order of the two events is not fixed. Two events for the same device
    // would leave one element and fail the comparison.
    std::set<CaptureDevicePtr> devices;
    for (auto& event : alerts->items()) {
        EXPECT_EQ(event->status, 1);
        EXPECT_EQ(event->processID, 603);
        devices.insert(event->device);
    }
    EXPECT_EQ(devices, (std::set<CaptureDevicePtr>{mic, headset}));
    auto queries = service->calls();
    EXPECT_EQ(std::count(queries.begin(), queries.end(), std::string("getAudioProcs")), 1);
}

TEST_F(Devices, ADevicePluggedInIsWatchedAndOneUnpluggedLeavesTheMenu) {
    auto later = media->addDevice(MediaType::Video, "Plugged Cam", "Logi", 0x10007);
    media->devicesChanged();
    // The listener must be in place before the new camera is started below, or its start could go
    // unheard.
    ASSERT_TRUE(eventually([&] { return media->listenerCount(MediaType::Video, 0x10007) == 1; }));
    ASSERT_TRUE(eventually([&] { return lastMenu(*menu).size() == 5; }));
    // The newcomer goes after the two older cameras and before the microphones, hence index 2 of
    // five lines.
    EXPECT_EQ(lastMenu(*menu)[2].first, "Plugged Cam");

    service->script("getVideoProcs", ServiceDouble::names(std::vector<pid_t>{701}));
    media->setRunning(MediaType::Video, 0x10007, 1);
    ASSERT_TRUE(alerts->waitFor(1));
    EXPECT_EQ(alerts->items()[0]->device, later);

    // Unplugged while in use: it is off, the only camera that ran, so the service hears 0.
    media->removeDevice(later);
    media->devicesChanged();
    ASSERT_TRUE(alerts->waitFor(2));
    EXPECT_EQ(alerts->items()[1]->device, later);
    EXPECT_EQ(alerts->items()[1]->status, 0);
    ASSERT_TRUE(serviceGot("updateVideoStatus 0"));
    // The size alone would also fit if the wrong device had been dropped, so the names are checked
    // below as well.
    ASSERT_TRUE(eventually([&] { return lastMenu(*menu).size() == 4; }));
    EXPECT_FALSE(monitor->videoActive());
    for (auto& [name, on] : lastMenu(*menu)) EXPECT_NE(name, "Plugged Cam");
}

TEST_F(Devices, TheChosenCameraUnpluggedHandsTheChoiceToTheNext) {
    media->removeDevice(camera);
    media->devicesChanged();
    // Waiting for the menu to shrink from four lines to three shows that the removal has been
    // handled, so the camera list can be read after it.
    ASSERT_TRUE(eventually([&] { return lastMenu(*menu).size() == 3; }));
    EXPECT_EQ(monitor->camera(), usbCamera);
    EXPECT_EQ(monitor->cameras(), (std::vector<CaptureDevicePtr>{usbCamera}));
}

// The monitor on the real media layer and the fixture tree.
class DevicesOnMediaFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        settings.homeFolder = dir.path();
        monitor = AVMonitor::create(std::shared_ptr<platform::media::MediaSystem>(
                                        platform::media::makeLinuxMediaSystem(tree.settings)),
                                    service->factory(), settings);
        // The sink and the menu are set before the start, so the menu shown during the start is
        // recorded. The tests read it without waiting.
        monitor->setAlertSink(alerts);
        monitor->setStatusMenu(menu);
        bool started = false;
        // The start runs on the main loop's thread. The sync call returns only when it is done, so
        // writing to the local variable by reference is fine.
        mainLoop.sync([&] { started = monitor->monitor(); });
        ASSERT_TRUE(started);
    }
    // The monitor ends while the recorders and the service double still exist, and the main loop
    // is drained last, for work that was still queued.
    void TearDown() override {
        monitor->waitForHandlers();
        monitor.reset();
        mainLoop.drain();
    }

    // Members are destroyed in reverse order, so the monitor goes first and the log capture last.
    // The order also matters at construction: the tree is built from the path of the folder
    // declared before it.
    LogCapture logs;
    TempDir dir;
    MediaFixtureTree tree{dir.path()};
    MainLoopThread mainLoop;
    std::shared_ptr<ServiceDouble> service = ServiceDouble::create();
    std::shared_ptr<AlertRecorder> alerts = std::make_shared<AlertRecorder>();
    std::shared_ptr<MenuRecorder> menu = std::make_shared<MenuRecorder>();
    AVMonitor::Settings settings;
    std::shared_ptr<AVMonitor> monitor;
};

// The descriptor is never closed here, so the node stays open until the process that ran the
// function ends. The path is captured by value because the function runs later.
std::function<void()> opener(const fs::path& node) {
    return [node] { (void)::open(node.c_str(), O_RDONLY); };
}

TEST_F(DevicesOnMediaFixture, UseOfTheSecondCameraAndTheSecondMicrophoneRaisesTheirAlerts) {
    EXPECT_EQ(lastMenu(*menu),
              (std::vector<std::pair<std::string, bool>>{{"FaceTime HD Camera", false},
                                                         {"vivid-000-vid-cap", false},
                                                         {"Built-in Microphone", false},
                                                         {"USB Headset", false}}));
    // These IDs are the service's answers, not those of the holder processes. Finding 4242 in the
    // alert shows that the process came from the service.
    service->script("getVideoProcs", ServiceDouble::names(std::vector<pid_t>{4242}));
    service->script("getAudioProcs", ServiceDouble::names(std::vector<pid_t>{4343}));
    {
        // The holder lives as long as this block. Its end frees the camera, which the wait after
        // the block relies on.
        HolderProcess holder({}, opener(tree.otherCameraNode));
        ASSERT_TRUE(alerts->waitFor(1));
        EXPECT_EQ(alerts->items()[0]->device->localizedName(), "vivid-000-vid-cap");
        EXPECT_EQ(alerts->items()[0]->processID, 4242);
    }
    ASSERT_TRUE(eventually([&] { return !monitor->videoActive(); }));
    {
        HolderProcess holder({}, opener(tree.headsetNode));
        MediaFixtureTree::writeAtomically(tree.headsetStatus, "state: RUNNING\nowner_pid   : 1\n");
        // Searches all the alerts instead of reading item 1, so it does not matter whether the end
        // of the camera's use was recorded in between.
        ASSERT_TRUE(eventually([&] {
            for (auto& e : alerts->items())
                if (e->device->localizedName() == "USB Headset" && e->status == 1) return true;
            return false;
        }));
        // Both signs of use have to go before the microphone counts as off: the status is set to
        // closed here, and the node is released when the holder ends.
        MediaFixtureTree::writeAtomically(tree.headsetStatus, "closed\n");
    }
    ASSERT_TRUE(eventually([&] { return !monitor->audioActive(); }));
}

TEST_F(DevicesOnMediaFixture,
       ACameraPluggedInAfterStartIsWatchedWithinTwoSecondsAndLeavesWhenUnplugged) {
    fs::path node = tree.plugCamera(4, "USB Webcam");
    auto plugged = std::chrono::steady_clock::now();
    // The limit of 2000 ms replaces the default of five seconds, since the time taken is itself
    // under test. The line must match in name and in state, so a camera listed as running would
    // not do.
    ASSERT_TRUE(eventually(
        [&] {
            auto lines = lastMenu(*menu);
            return std::find(lines.begin(), lines.end(),
                             std::pair<std::string, bool>{"USB Webcam", false}) != lines.end();
        },
        2000ms));
    std::cout << "plugged-in camera in the menu after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - plugged)
                     .count()
              << " ms\n";
    service->script("getVideoProcs", ServiceDouble::names(std::vector<pid_t>{5151}));
    {
        HolderProcess holder({}, opener(node));
        ASSERT_TRUE(alerts->waitFor(1));
        EXPECT_EQ(alerts->items()[0]->device->localizedName(), "USB Webcam");
        EXPECT_EQ(alerts->items()[0]->processID, 5151);
    }
    // The camera is idle again before it is unplugged, unlike in the test on the doubles, where it
    // is removed while in use.
    ASSERT_TRUE(eventually([&] { return !monitor->videoActive(); }));
    tree.unplugCamera(4);
    ASSERT_TRUE(eventually(
        [&] {
            for (auto& [name, on] : lastMenu(*menu))
                if (name == "USB Webcam") return false;
            return true;
        },
        2000ms));
    // The two cameras the tree started with remain.
    EXPECT_EQ(monitor->cameras().size(), 2u);
}

// The monitor on the real media layer with a real PipeWire graph: a recording client of the
// server's source raises the activation alert naming that source, and its end the
// deactivation.
TEST(MonitorOnSoundServer, ARecorderOfTheServersSourceIsAlertedByTheGraphsEvents) {
    SoundServer server;
    SENTREL_REQUIRE_SOUND_SERVER(server);
    LogCapture logs;
    TempDir dir;
    MediaFixtureTree tree(dir.path());
    MainLoopThread mainLoop;
    auto service = ServiceDouble::create();
    service->script("getAudioProcs", ServiceDouble::names(std::vector<pid_t>{4444}));
    auto alerts = std::make_shared<AlertRecorder>();
    AVMonitor::Settings settings;
    settings.homeFolder = dir.path();
    // A copy of the tree's settings, so that only this monitor is pointed at the sound server.
    auto media = tree.settings;
    media.soundServerRuntime = server.runtimeDir();
    auto monitor = AVMonitor::create(
        std::shared_ptr<platform::media::MediaSystem>(platform::media::makeLinuxMediaSystem(media)),
        service->factory(), settings);
    monitor->setAlertSink(alerts);
    // The recorder outlives the monitor's reset at the end. A shared pointer kept in its callback
    // would hold the monitor alive past that point.
    std::weak_ptr<AVMonitor> weak = monitor;
    // Deactivations pass the gate only when an activation alert for the device is on record.
    // Without this entry the wait for the second alert would run out. One key is enough for the
    // single activation here.
    alerts->onAlert = [weak](const ActivationEventPtr& event) {
        if (auto self = weak.lock(); self && event->status == 1)
            self->alertBookkeeping().activationAlerts["a"] = event;
    };
    bool started = false;
    mainLoop.sync([&] { started = monitor->monitor(); });
    ASSERT_TRUE(started);
    auto mics = monitor->mics();
    ASSERT_EQ(mics.size(), 3u);  // the two cards and the server's source
    // The server's source comes after the two cards. Its name is taken from the monitor, so the
    // test does not depend on how the server spells it.
    const std::string source = mics[2]->localizedName();

    pid_t recorder =
        server.start({"/usr/bin/pw-record", "--target", SoundServer::kSource, "/dev/null"});
    ASSERT_GT(recorder, 0);
    ASSERT_TRUE(alerts->waitFor(1));
    EXPECT_EQ(alerts->items()[0]->device->localizedName(), source);
    EXPECT_EQ(alerts->items()[0]->processID, 4444);
    EXPECT_TRUE(monitor->audioActive());
    SoundServer::stop(recorder);
    ASSERT_TRUE(alerts->waitFor(2));
    EXPECT_EQ(alerts->items()[1]->device->localizedName(), source);
    EXPECT_EQ(alerts->items()[1]->status, 0);
    EXPECT_FALSE(monitor->audioActive());
    // There is no fixture to tidy up here, so the test itself ends the monitor in the same order
    // as the TearDown above.
    monitor->waitForHandlers();
    monitor.reset();
    mainLoop.drain();
}

}  // namespace
}  // namespace sentrel::test
