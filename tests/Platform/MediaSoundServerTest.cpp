// The media layer on a real PipeWire graph: the server's capture sources are microphones whose
// running state follows the graph's node events, and a card the graph stands for is not
// polled while its node is merely held open.

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/Media.h"
#include "Platform/UniqueFd.h"
#include "tests/support/MediaFixtureTree.h"
#include "tests/support/SoundServer.h"
#include "tests/support/TempDir.h"

namespace {

using namespace platform::media;
using namespace std::chrono_literals;
using sentrel::test::MediaFixtureTree;
using sentrel::test::SoundServer;
using sentrel::test::TempDir;

// The values the listener read, in order.
struct Values {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::uint32_t> seen;
    int lists = 0;

    Status listenTo(MediaSystem& media, ObjectID id) {
        return media.addPropertyListener(
            MediaType::Audio, id, kRunningSomewhere, platform::dispatch::globalQueue(),
            [this, &media](ObjectID id, const std::vector<PropertyAddress>&) {
                std::uint32_t value = 0xFFFFFFFF;
                media.getPropertyData(MediaType::Audio, id, kRunningSomewhere, value);
                std::lock_guard lock(m);
                seen.push_back(value);
                cv.notify_all();
            });
    }
    Status listenToLists(MediaSystem& media) {
        return media.addDeviceListListener(platform::dispatch::globalQueue(), [this] {
            std::lock_guard lock(m);
            ++lists;
            cv.notify_all();
        });
    }
    // Waits until the last value read is `value`.
    bool waitForLast(std::uint32_t value, std::chrono::milliseconds timeout = 5000ms) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, timeout, [&] { return !seen.empty() && seen.back() == value; });
    }
    bool waitForLists(int count, std::chrono::milliseconds timeout = 5000ms) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, timeout, [&] { return lists >= count; });
    }
};

template <typename F>
bool eventuallyTrue(F condition, std::chrono::milliseconds timeout = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

DevicePtr deviceNamed(MediaSystem& media, const std::string& uniqueID) {
    for (auto& device : media.devicesWithMediaType(MediaType::Audio))
        if (device->uniqueID() == uniqueID) return device;
    return nullptr;
}

class MediaOnSoundServer : public ::testing::Test {
  protected:
    void SetUp() override { SENTREL_REQUIRE_SOUND_SERVER(server); }

    SoundServer server;
    TempDir dir;
    MediaFixtureTree tree{dir.path()};
    MediaSettings settings = [this] {
        MediaSettings s = tree.settings;
        s.soundServerRuntime = server.runtimeDir();
        return s;
    }();
};

TEST_F(MediaOnSoundServer, ACaptureSourceOfTheServerIsAMicrophoneThatFollowsItsStreams) {
    auto media = makeLinuxMediaSystem(settings);
    auto source = deviceNamed(*media, std::string("pipewire:") + SoundServer::kSource);
    ASSERT_TRUE(source) << "the server's source is no microphone";
    EXPECT_TRUE(source->isAudioDevice());
    ASSERT_TRUE(source->connectionID());
    EXPECT_GE(*source->connectionID(), kSoundSourceObjectBase);
    // The fixture's cards are still there, first.
    auto mics = media->devicesWithMediaType(MediaType::Audio);
    ASSERT_EQ(mics.size(), 3u);
    EXPECT_EQ(mics[0]->localizedName(), "Built-in Microphone");

    Values values;
    ASSERT_EQ(values.listenTo(*media, *source->connectionID()), kNoError);
    // A native PipeWire client and a pulse client, one after the other.
    const std::vector<std::vector<std::string>> recorders = {
        {"/usr/bin/pw-record", "--target", SoundServer::kSource, "/dev/null"},
        {"/usr/bin/parecord", std::string("--device=") + SoundServer::kSource, "--raw",
         "/dev/null"},
    };
    for (const auto& recorder : recorders) {
        SCOPED_TRACE(recorder[0]);
        pid_t pid = server.start(recorder);
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(values.waitForLast(1));
        SoundServer::stop(pid);
        EXPECT_TRUE(values.waitForLast(0));
    }
}

TEST_F(MediaOnSoundServer, ASourceThatGoesLeavesTheListAndOneThatComesJoinsIt) {
    auto media = makeLinuxMediaSystem(settings);
    Values values;
    ASSERT_EQ(values.listenToLists(*media), kNoError);
    ASSERT_EQ(server.run({"/usr/bin/pactl", "load-module", "module-null-sink",
                          "sink_name=sentrel_bluetooth_like", "media.class=Audio/Source"}),
              0);
    ASSERT_TRUE(values.waitForLists(1));
    EXPECT_TRUE(
        eventuallyTrue([&] { return deviceNamed(*media, "pipewire:sentrel_bluetooth_like"); }));
    ASSERT_EQ(server.run({"/usr/bin/pactl", "unload-module", "module-null-sink"}), 0);
    EXPECT_TRUE(eventuallyTrue([&] {
        return !deviceNamed(*media, "pipewire:sentrel_bluetooth_like") &&
               !deviceNamed(*media, std::string("pipewire:") + SoundServer::kSource);
    }));
}

TEST_F(MediaOnSoundServer, ACardTheGraphStandsForFollowsItsStreamAndIsNotPolledWhileHeld) {
    // A source of the server that says it is card 0 of the fixture.
    ASSERT_EQ(
        server.run({"/usr/bin/pactl", "load-module", "module-null-sink", "sink_name=sentrel_card0",
                    "media.class=Audio/Source/Virtual", "api.alsa.card=0"}),
        0);
    auto media = makeLinuxMediaSystem(settings);
    EXPECT_FALSE(deviceNamed(*media, "pipewire:sentrel_card0")) << "the card stands for it";
    Values values;
    ASSERT_EQ(values.listenTo(*media, MediaFixtureTree::kMic), kNoError);

    // The sound server holds the node open with its stream stopped, long past the burst
    // after the open.
    platform::UniqueFd held(::open(tree.micNode.c_str(), O_RDONLY | O_CLOEXEC));
    MediaFixtureTree::writeAtomically(tree.micStatus, "state: PREPARED\nowner_pid   : 1\n");
    std::this_thread::sleep_for(1300ms);
    platform::UniqueFd spy(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_GE(::inotify_add_watch(spy.get(), tree.micStatus.c_str(), IN_ACCESS | IN_OPEN), 0);
    std::this_thread::sleep_for(500ms);
    char events[4096];
    EXPECT_LT(::read(spy.get(), events, sizeof events), 0) << "the status file was polled";

    // A stream starts on the card's source: the graph says so, the substream is never read.
    pid_t pid = server.start({"/usr/bin/pw-record", "--target", "sentrel_card0", "/dev/null"});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(values.waitForLast(1));
    SoundServer::stop(pid);
    EXPECT_TRUE(values.waitForLast(0));
}

TEST_F(MediaOnSoundServer, AServerThatGoesTakesItsSourcesAndOneStartedAgainIsFound) {
    auto media = makeLinuxMediaSystem(settings);
    const std::string source = std::string("pipewire:") + SoundServer::kSource;
    ASSERT_TRUE(deviceNamed(*media, source));
    Values values;
    ASSERT_EQ(values.listenToLists(*media), kNoError);
    // Killed, not stopped: the connection just breaks. The server's stop() reaps it.
    ASSERT_EQ(::kill(server.mediaServer(), SIGKILL), 0);
    ASSERT_TRUE(values.waitForLists(1));
    EXPECT_TRUE(eventuallyTrue([&] { return !deviceNamed(*media, source); }));
    // The cards stay.
    EXPECT_EQ(media->devicesWithMediaType(MediaType::Audio).size(), 2u);

    // A server started again is found again (tried every 2 s), with what it has now.
    pid_t again = server.start({"/usr/bin/pipewire"});
    ASSERT_GT(again, 0);
    bool made = eventuallyTrue(
        [&] {
            return server.run({"/usr/bin/pw-cli", "create-node", "adapter",
                               "{ factory.name=support.null-audio-sink node.name=sentrel_again "
                               "media.class=Audio/Source/Virtual object.linger=true }"}) == 0;
        },
        5000ms);
    EXPECT_TRUE(made);
    EXPECT_TRUE(
        eventuallyTrue([&] { return deviceNamed(*media, "pipewire:sentrel_again"); }, 6000ms));
    SoundServer::stop(again);
}

}  // namespace
