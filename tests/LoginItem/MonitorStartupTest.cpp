// The monitor's choice of devices and its start-up sequence.

#include "tests/LoginItem/MonitorFixture.h"

namespace sentrel::test {
namespace {

using Startup = MonitorFixture;

// Each row builds its own devices and monitor and compares the chosen names. The default is set
// against the expected choice where that tells more: in the first row the default is camera 0, yet
// camera 1 must win because it is the built-in one.
TEST_F(Startup, ChoosesTheBuiltInDevicesOrTheDefaults) {
    struct Device {
        const char* name;
        const char* maker;
        const char* source;
    };
    struct Case {
        const char* what;
        std::vector<Device> cameras, mics;
        // Indexes into the cameras or mics of the same row. In the second row, 1 means "Other
        // Cam", so a monitor that simply took the first camera listed would fail.
        int defaultCamera, defaultMic;  // index, -1 for none
        // The expected name, not an index. In the "imic" row both microphones are by "Apple Inc."
        // and the default is "Line In", so neither maker nor default can explain the choice of
        // "Built-in Microphone": the source must decide.
        const char* camera;             // chosen name, nullptr for none
        const char* mic;
    } cases[] = {
        {"built-in camera after another",
         {{"USB Cam", "Logi", nullptr}, {"FaceTime HD Camera", "Apple Inc.", nullptr}},
         {},
         0,
         -1,
         "FaceTime HD Camera",
         nullptr},
        {"only another maker's camera: the default",
         {{"USB Cam", "Logi", nullptr}, {"Other Cam", "Apple", nullptr}},
         {},
         1,
         -1,
         "Other Cam",
         nullptr},
        {"\"imic\" listed second",
         {},
         {{"Line In", "Apple Inc.", "line"}, {"Built-in Microphone", "Apple Inc.", "imic"}},
         -1,
         0,
         nullptr,
         "Built-in Microphone"},
        {"\"imic\" from another maker does not count",
         {},
         {{"Headset", "Jabra", "imic"}, {"Line In", "Apple Inc.", "line"}},
         -1,
         1,
         nullptr,
         "Line In"},
        {"nothing at all", {}, {}, -1, -1, nullptr, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        media = std::make_shared<MediaDouble>();
        std::vector<std::shared_ptr<FakeCaptureDevice>> cams, mics;
        // Numbering runs on from the cameras to the microphones, so no two devices of a row share
        // an ID. Two cameras get 1 and 2, and a microphone after them would get 3.
        platform::media::ObjectID id = 1;
        for (auto& d : c.cameras)
            cams.push_back(media->addDevice(MediaType::Video, d.name, d.maker, id++));
        for (auto& d : c.mics)
            mics.push_back(
                media->addDevice(MediaType::Audio, d.name, d.maker, id++,
                                 d.source ? std::optional<std::string>(d.source) : std::nullopt));
        // With -1 the row sets no default, which also keeps the negative value from being used as
        // an index.
        if (c.defaultCamera >= 0) media->setDefault(MediaType::Video, cams[c.defaultCamera]);
        if (c.defaultMic >= 0) media->setDefault(MediaType::Audio, mics[c.defaultMic]);
        makeMonitor();
        // Both searches are called directly and not through start(), so the row tests the choice
        // alone.
        monitor->findAppleCamera();
        monitor->findAppleMic();
        EXPECT_EQ(monitor->camera() ? monitor->camera()->localizedName() : "<none>",
                  c.camera ? c.camera : "<none>");
        EXPECT_EQ(monitor->mic() ? monitor->mic()->localizedName() : "<none>",
                  c.mic ? c.mic : "<none>");
        // Ends this row's monitor before the next row replaces media and builds another.
        monitor.reset();
    }
}

// No microphone is added, so the one expected log line is about the microphone. The camera is
// found through the default alone, and must still get a listener and raise alerts.
TEST_F(Startup, AnotherMakersCameraIsWatchedLikeABuiltInOne) {
    auto other = media->addDevice(MediaType::Video, "USB Cam", "Logi", kCamera);
    media->setDefault(MediaType::Video, other);
    makeMonitor();
    EXPECT_TRUE(start());
    EXPECT_EQ(monitor->camera(), other);
    EXPECT_EQ(media->listenerCount(MediaType::Video, kCamera), 1u);
    EXPECT_EQ(logs.at(3), std::vector<std::string>{"failed to find (apple) mic :("});

    // The answer has to be scripted before the camera goes on, because that change sets off the
    // query. The 4242 given here must come back as the alert's processID.
    service->script("getVideoProcs", ServiceDouble::names(std::vector<pid_t>{4242}));
    media->setRunning(MediaType::Video, kCamera, 1);
    ASSERT_TRUE(alerts->waitFor(1));
    EXPECT_EQ(alerts->items()[0]->device, other);
    EXPECT_EQ(alerts->items()[0]->processID, 4242);
}

// The camera is switched on before the monitor exists, so its state can be learned at start-up
// only by reading it, not from a change.
TEST_F(Startup, CameraOnAtStartIsReportedBeforeItsPollingThreadAndRaisesNoAlert) {
    addBuiltInDevices();
    media->setRunning(MediaType::Video, kCamera, 1);
    settings.pollInterval = 50ms;
    makeMonitor();
    EXPECT_TRUE(start());
    ASSERT_TRUE(serviceGot("getVideoProcs polling=1"));
    auto calls = service->calls();
    // At least three and not exactly three: the polling thread may have added further polls by the
    // time the list is copied. The order of the first three is fixed.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], "initialize");
    EXPECT_EQ(calls[1], "updateVideoStatus 1");
    EXPECT_EQ(calls[2], "getVideoProcs polling=1");  // the thread's first poll, no activation query
    EXPECT_EQ(monitor->videoMonitorThreadsStarted(), 1);

    auto shown = menu->items();
    // One menu update carries both records, camera first, so the indexes below depend on that
    // order.
    ASSERT_EQ(shown.size(), 1u);
    ASSERT_EQ(shown[0].size(), 2u);
    EXPECT_EQ(shown[0][0].device, camera);
    EXPECT_TRUE(shown[0][0].status);
    EXPECT_EQ(shown[0][1].device, mic);
    EXPECT_FALSE(shown[0][1].status);
    // Three poll intervals of 50 ms, which gives a wrongly raised alert time to show up before the
    // count is checked.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(alerts->size(), 0u);
}

// The exact list of calls can be compared here because no polling thread runs to add to it.
// Compare the camera test above, which can check just the beginning of its list.
TEST_F(Startup, MicrophoneOnAtStartIsReportedWithoutAThread) {
    addBuiltInDevices();
    media->setRunning(MediaType::Audio, kMic, 1);
    makeMonitor();
    EXPECT_TRUE(start());
    EXPECT_EQ(service->calls(), (std::vector<std::string>{"initialize", "updateAudioStatus 1"}));
    EXPECT_EQ(monitor->videoMonitorThreadsStarted(), 0);
    EXPECT_TRUE(monitor->audioActive());
    EXPECT_EQ(service->connectionsOpened(), 1);  // one start-up connection for all of it
    EXPECT_EQ(service->connectionsInvalidated(), 1);
}

// One listener failing must not cut the start-up short: the microphone is still watched and the
// menu still gets both devices. The failure shows in the return value and in the log, where the 5
// given here turns up again.
TEST_F(Startup, AFailedListenerReturnsNoButShowsBothRecords) {
    addBuiltInDevices();
    media->failRegistration(MediaType::Video, kCamera, 5);
    makeMonitor();
    EXPECT_FALSE(start());
    EXPECT_EQ(media->listenerCount(MediaType::Audio, kMic), 1u);
    auto shown = menu->items();
    ASSERT_EQ(shown.size(), 1u);
    ASSERT_EQ(shown[0].size(), 2u);
    EXPECT_EQ(shown[0][0].device, camera);
    EXPECT_EQ(shown[0][1].device, mic);
    EXPECT_EQ(logs.at(3),
              std::vector<std::string>{"CMIOObjectAddPropertyListenerBlock() failed with 5"});
}

// Unlike a failed listener, a failed read leaves the result of start() true. The microphone is
// running, but since the read fails with 19 the flag stays false, and the listener is there to
// catch later changes.
TEST_F(Startup, AFailedReadKeepsTheFlagAndStillWatches) {
    addBuiltInDevices();
    media->setRunning(MediaType::Audio, kMic, 1);
    media->failReads(MediaType::Audio, kMic, 19);
    makeMonitor();
    EXPECT_TRUE(start());
    EXPECT_FALSE(monitor->audioActive());
    EXPECT_EQ(media->listenerCount(MediaType::Audio, kMic), 1u);
    ASSERT_EQ(menu->size(), 1u);
    EXPECT_EQ(menu->items()[0].size(), 2u);
    EXPECT_EQ(logs.at(3),
              std::vector<std::string>{"getting status of audio device failed with 19"});
}

// Name and maker are those of the built-in camera in the table above, so the missing connection ID
// alone makes it count as not found. The menu then has a single record, and the microphone moves
// up to index 0.
TEST_F(Startup, ADeviceWithoutConnectionIDIsNotFound) {
    media->addDevice(MediaType::Video, "FaceTime HD Camera", "Apple Inc.", std::nullopt);
    mic = media->addDevice(MediaType::Audio, "Built-in Microphone", "Apple Inc.", kMic, "imic");
    makeMonitor();
    EXPECT_TRUE(start());  // a missing device is no failure
    EXPECT_EQ(logs.at(3), std::vector<std::string>{"failed to find (apple) camera :("});
    ASSERT_EQ(menu->size(), 1u);
    ASSERT_EQ(menu->items()[0].size(), 1u);
    EXPECT_EQ(menu->items()[0][0].device, mic);
}

TEST_F(Startup, AServiceThatNeverAnswersDelaysStartUpOnlyByTheBound) {
    addBuiltInDevices();
    media->setRunning(MediaType::Video, kCamera, 1);
    // This wait is the "0.2 seconds" in the expected log line, so a change here must be made there
    // too. The 2 s limit below leaves room for a slow machine.
    settings.initializeWait = 200ms;
    settings.pollInterval = 50ms;
    service->script("initialize", ServiceDouble::hangs());
    makeMonitor();
    auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(start());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    EXPECT_EQ(logs.at(3),
              std::vector<std::string>{
                  "XPC: no reply to initialize within 0.2 seconds, going on without it"});
    // The devices are still chosen, read, shown and watched.
    ASSERT_EQ(menu->size(), 1u);
    // The camera's state comes from the device itself, so it is right even though the service did
    // not reply.
    EXPECT_TRUE(menu->items()[0][0].status);
    EXPECT_EQ(media->listenerCount(MediaType::Video, kCamera), 1u);
    EXPECT_EQ(monitor->videoMonitorThreadsStarted(), 1);
}

}  // namespace
}  // namespace sentrel::test
