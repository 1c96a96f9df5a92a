// The Linux media layer on a fixture tree: discovery from sysfs, procfs and udev records, and
// the running state with its listeners driven by real processes opening fixture nodes.

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/Media.h"
#include "Platform/linux/MediaParsers.h"
#include "tests/support/HolderProcess.h"
#include "tests/support/MediaFixtureTree.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using namespace platform::media;
using namespace platform::media::linux_detail;
using sentrel::test::HolderProcess;
using sentrel::test::readFile;
using sentrel::test::TempDir;
using sentrel::test::writeFile;

namespace {

// Open and running are separate answers. Only "closed" and an empty text count as not open here,
// while running needs the exact word RUNNING once blanks are trimmed, so RUNNINGX and XRUN are
// open but not running.
TEST(MediaParsers, SubstreamStatus) {
    struct Case {
        const char* text;
        bool open, running;
    } cases[] = {
        {"closed\n", false, false},
        {"", false, false},
        {"no setup\n", true, false},
        {"state: PREPARED\nowner_pid   : 10\n", true, false},
        {"state: RUNNING\nowner_pid   : 10\ntrigger_time: 1.0\n", true, true},
        {"state: RUNNINGX\n", true, false},
        {"state: XRUN\n", true, false},
        {"  state:   RUNNING  \n", true, true},
    };
    // The text is added to each failure message, because the loop would not otherwise show which
    // case failed.
    for (auto& c : cases) {
        auto s = parseSubstreamStatus(c.text);
        EXPECT_EQ(s.open, c.open) << c.text;
        EXPECT_EQ(s.running, c.running) << c.text;
    }
}

// A card takes two lines and the indented second one is skipped, as is a line that does not start
// with a number. The blanks that pad the id inside the brackets are cut off.
TEST(MediaParsers, CardsPcmInfoAndUdev) {
    auto cards = parseAsoundCards(
        " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n"
        "                      HDA Intel PCH at 0xf7f10000 irq 32\n"
        " 2 [Webcam         ]: USB-Audio - HD Webcam C615\n"
        "                      Some Maker HD Webcam C615 at usb-0000:00:14.0-1, high speed\n"
        "garbage [x]: y\n");
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0].number, 0);
    EXPECT_EQ(cards[0].id, "PCH");
    EXPECT_EQ(cards[0].driver, "HDA-Intel");
    EXPECT_EQ(cards[0].name, "HDA Intel PCH");
    // The number is the one in the text, not the position in the list: cards 0 and 2 give entries
    // 0 and 1. Object numbers are built from it, so gaps have to survive.
    EXPECT_EQ(cards[1].number, 2);
    EXPECT_EQ(cards[1].name, "HD Webcam C615");

    auto info = parsePcmInfo(
        "card: 2\ndevice: 0\nsubdevice: 0\nstream: CAPTURE\nid: USB Audio\n"
        "name: USB Audio\nsubname: subdevice #0\n");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->card, 2);
    EXPECT_EQ(info->device, 0);
    EXPECT_EQ(info->stream, "CAPTURE");
    EXPECT_EQ(info->id, "USB Audio");
    // A record without card and device numbers gives no result at all, not one filled with zeros,
    // which would name a real card.
    EXPECT_FALSE(parsePcmInfo("stream: CAPTURE\n"));

    // There are three answers: the capability is listed, the key is there without it, or the key
    // is missing. The last is nullopt and not false, so a caller can tell "no" from "not known".
    EXPECT_EQ(udevSaysCapture("E:ID_V4L_VERSION=2\nE:ID_V4L_CAPABILITIES=:capture:\n"), true);
    EXPECT_EQ(udevSaysCapture("E:ID_V4L_CAPABILITIES=:\n"), false);
    EXPECT_EQ(udevSaysCapture("E:ID_SERIAL=x\n"), std::nullopt);
    // The whole rest after the prefix has to be a number. "video12" gives 12, while "video" has
    // nothing left and "video1a" ends in a letter, so neither gives a number.
    EXPECT_EQ(numberAfterPrefix("video12", "video"), 12);
    EXPECT_EQ(numberAfterPrefix("video", "video"), std::nullopt);
    EXPECT_EQ(numberAfterPrefix("video1a", "video"), std::nullopt);
}

class MediaFixture : public ::testing::Test {
  protected:
    // Built from top to bottom: root comes from dir, the tree is written under root, and settings
    // are copied from the tree. Moving one above what it uses would read a member before it is
    // constructed.
    TempDir dir;
    fs::path root = dir.path();
    sentrel::test::MediaFixtureTree tree{root};
    MediaSettings settings = tree.settings;
};

TEST_F(MediaFixture, DiscoversCaptureDevicesWithoutOpeningThem) {
    // Our own watch on every node sees any open the media layer would make.
    int spy = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(spy, 0);
    // The watches must be in place before the media layer is made, or an open during its first
    // discovery would go unseen.
    for (auto node :
         {"dev/video0", "dev/video1", "dev/video2", "dev/snd/pcmC0D0c", "dev/snd/pcmC2D0c"})
        ASSERT_GE(::inotify_add_watch(spy, (root / node).c_str(), IN_OPEN), 0);

    auto media = makeLinuxMediaSystem(settings);
    auto cameras = media->devicesWithMediaType(MediaType::Video);
    ASSERT_EQ(cameras.size(), 2u);  // the metadata node is no capture device
    EXPECT_EQ(cameras[0]->localizedName(), "FaceTime HD Camera");
    EXPECT_EQ(cameras[0]->manufacturer(), "Apple Inc.");
    // The object number is the base plus the number of the video node, not the place in the list.
    // That is why the second camera below is base + 2 although it is at index 1.
    EXPECT_EQ(cameras[0]->connectionID(), kVideoObjectBase + 0);
    EXPECT_FALSE(cameras[0]->isAudioDevice());
    EXPECT_EQ(cameras[1]->localizedName(), "vivid-000-vid-cap");
    EXPECT_EQ(cameras[1]->manufacturer(), "");  // no USB parent
    EXPECT_EQ(cameras[1]->connectionID(), kVideoObjectBase + 2);
    EXPECT_EQ(media->defaultDeviceWithMediaType(MediaType::Video)->uniqueID(),
              cameras[0]->uniqueID());

    auto mics = media->devicesWithMediaType(MediaType::Audio);
    ASSERT_EQ(mics.size(), 2u);  // the HDMI card plays only
    EXPECT_TRUE(mics[0]->isAudioDevice());
    EXPECT_EQ(mics[0]->localizedName(), "Built-in Microphone");
    EXPECT_EQ(mics[0]->manufacturer(), "Apple Inc.");
    ASSERT_TRUE(mics[0]->activeInputSource());
    EXPECT_EQ(mics[0]->activeInputSource()->inputSourceID, "imic");
    EXPECT_EQ(mics[0]->connectionID(), kAudioObjectBase + 0);
    EXPECT_EQ(mics[1]->localizedName(), "USB Headset");
    // Microphones are numbered by sound card in the same way: the second one is card 2, and card 1
    // is left out because it has no capture side.
    EXPECT_EQ(mics[1]->connectionID(), kAudioObjectBase + 2);

    // Preset to a value that is no valid state, so the check for 0 proves that the call really
    // wrote something.
    std::uint32_t value = 0xFFFFFFFF;
    EXPECT_EQ(media->getPropertyData(MediaType::Video, kVideoObjectBase, kRunningSomewhere, value),
              kNoError);
    EXPECT_EQ(value, 0u);
    value = 0xFFFFFFFF;
    EXPECT_EQ(media->getPropertyData(MediaType::Audio, kAudioObjectBase, kRunningSomewhere, value),
              kNoError);
    EXPECT_EQ(value, 0u);
    // Adding a listener starts a watch on the node, which must not open it either. The callback is
    // empty because the test cares just about the opens.
    ASSERT_EQ(media->addPropertyListener(MediaType::Audio, kAudioObjectBase, kRunningSomewhere,
                                         platform::dispatch::globalQueue(),
                                         [](ObjectID, const std::vector<PropertyAddress>&) {}),
              kNoError);
    // Gives work on other threads a moment to happen, so that a late open would still be caught by
    // the read below.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    char events[4096];
    // The spy does not block, so a read that fails here means that no open was queued for the five
    // nodes since the watches were added.
    EXPECT_LT(::read(spy, events, sizeof events), 0) << "a capture node was opened";
    ::close(spy);
}

TEST_F(MediaFixture, EmptyTreesGiveNoDevices) {
    // The folders do not exist at all, which is harsher than being empty. Discovery has to treat
    // that as having no devices, and the default device is then null.
    MediaSettings empty;
    empty.sysfs = root / "nothing";
    empty.procfs = root / "nothing";
    empty.dev = root / "nothing";
    auto media = makeLinuxMediaSystem(empty);
    EXPECT_TRUE(media->devicesWithMediaType(MediaType::Video).empty());
    EXPECT_TRUE(media->devicesWithMediaType(MediaType::Audio).empty());
    EXPECT_EQ(media->defaultDeviceWithMediaType(MediaType::Audio), nullptr);
}

TEST_F(MediaFixture, FailuresAnswerAStatusAndLeaveTheValue) {
    auto media = makeLinuxMediaSystem(settings);
    auto& queue = platform::dispatch::globalQueue();
    auto none = [](ObjectID, const std::vector<PropertyAddress>&) {};
    // The same variable goes through each of the failing reads below and is checked once at the
    // end, so a single call that wrote to it would be noticed.
    std::uint32_t value = 0xFFFFFFFF;
    EXPECT_NE(
        media->getPropertyData(MediaType::Video, kVideoObjectBase + 7, kRunningSomewhere, value),
        kNoError);
    EXPECT_NE(
        media->getPropertyData(MediaType::Audio, kAudioObjectBase + 1, kRunningSomewhere, value),
        kNoError);  // a card without capture
    // A real device, but an address that names no known property: the address has to be checked
    // and not just the device.
    EXPECT_NE(media->getPropertyData(MediaType::Video, kVideoObjectBase,
                                     {fourCharCode("what"), fourCharCode("glob"), 0}, value),
              kNoError);
    // A status file that cannot be read.
    fs::remove(root / "proc/asound/card0/pcm0c/sub0/status");
    EXPECT_NE(media->getPropertyData(MediaType::Audio, kAudioObjectBase, kRunningSomewhere, value),
              kNoError);
    EXPECT_EQ(value, 0xFFFFFFFFu);

    // A camera whose node is missing cannot be watched.
    fs::remove(root / "dev/video2");
    EXPECT_NE(media->addPropertyListener(MediaType::Video, kVideoObjectBase + 2, kRunningSomewhere,
                                         queue, none),
              kNoError);
    // This number belongs to no camera, whereas the camera before it was discovered and then lost
    // its node. Both have to answer with an error.
    EXPECT_NE(media->addPropertyListener(MediaType::Video, kVideoObjectBase + 9, kRunningSomewhere,
                                         queue, none),
              kNoError);
}

// Collects listener calls and the value read in each.
// A holder's setup: it opens the node and keeps it open.
std::function<void()> opener(const fs::path& node) {
    // The path is captured by value because the function runs later, in the holder process. The
    // descriptor is not kept, so it stays open until that process ends, and this is the close that
    // the tests wait for.
    return [node] { (void)::open(node.c_str(), O_RDONLY); };
}

struct Calls {
    // Guards values, which the listener fills on the dispatch queue. A test that reads values
    // directly without the lock does so right after waitFor(), when no further change is expected.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::uint32_t> values;

    // The recorded value is read when the call arrives, not when the device changed, so it shows
    // the state at that later moment. Each call must carry exactly one address, the one listened
    // for.
    PropertyListener listener(MediaSystem& media, MediaType type) {
        return [this, &media, type](ObjectID id, const std::vector<PropertyAddress>& addresses) {
            EXPECT_EQ(addresses, std::vector<PropertyAddress>{kRunningSomewhere});
            std::uint32_t value = 0xFFFFFFFF;
            EXPECT_EQ(media.getPropertyData(type, id, kRunningSomewhere, value), kNoError);
            // Taken after the read, so m is not held while the media layer is being called.
            std::lock_guard lock(m);
            values.push_back(value);
            cv.notify_all();
        };
    }
    // Listens for the running state of a device, by default the first camera or microphone.
    Status listenTo(MediaSystem& media, MediaType type, std::optional<ObjectID> device = {}) {
        // A given device wins. Otherwise the type picks the first object of its range, which is
        // video node 0 or sound card 0.
        const ObjectID id = device                     ? *device
                            : type == MediaType::Video ? kVideoObjectBase
                                                       : kAudioObjectBase;
        return media.addPropertyListener(type, id, kRunningSomewhere,
                                         platform::dispatch::globalQueue(), listener(media, type));
    }
    // Counts calls since listening began, so the expected number grows through a test. More calls
    // than asked for also pass, and a test that wants an exact number checks the size itself after
    // a pause.
    bool waitFor(std::size_t count) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(5), [&] { return values.size() >= count; });
    }
    // Copies the value under the lock, which makes it usable while more calls may arrive. An index
    // that has no call yet throws instead of reading past the end.
    std::uint32_t at(std::size_t index) {
        std::lock_guard lock(m);
        return values.at(index);
    }
};

// Counts the device-list listener's calls.
struct ListCalls {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;

    Status listenTo(MediaSystem& media) {
        return media.addDeviceListListener(platform::dispatch::globalQueue(), [this] {
            std::lock_guard lock(m);
            ++count;
            cv.notify_all();
        });
    }
    // Waits for a call after the first `seen`.
    bool waitPast(int seen, std::chrono::milliseconds timeout) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, timeout, [&] { return count > seen; });
    }
    int seen() {
        std::lock_guard lock(m);
        return count;
    }
};

// Looks the device up by its number in a fresh list. A device without a number never matches,
// because an empty optional is not equal to any number.
bool hasDevice(MediaSystem& media, MediaType type, ObjectID id) {
    for (auto& device : media.devicesWithMediaType(type))
        if (device->connectionID() == id) return true;
    return false;
}

TEST_F(MediaFixture, CameraListenerFollowsARealProcessOpeningTheNode) {
    auto media = makeLinuxMediaSystem(settings);
    Calls calls;
    ASSERT_EQ(calls.listenTo(*media, MediaType::Video), kNoError);
    fs::path node = root / "dev/video0";
    {
        // The holder lives to the end of this block. Objects go in reverse order, so the second
        // holder closes first while this one still has the node open, and the 0 may come just
        // after both are gone.
        HolderProcess holder({}, opener(node));
        ASSERT_TRUE(calls.waitFor(1));
        EXPECT_EQ(calls.values[0], 1u);
        std::uint32_t value = 0;
        EXPECT_EQ(
            media->getPropertyData(MediaType::Video, kVideoObjectBase, kRunningSomewhere, value),
            kNoError);
        EXPECT_EQ(value, 1u);
        // A second holder changes nothing, so nothing fires.
        HolderProcess second({}, opener(node));
    }
    ASSERT_TRUE(calls.waitFor(2));
    EXPECT_EQ(calls.values[1], 0u);
    // Leaves time for a stray extra call. The exact size then shows that the second holder's open
    // and close caused none.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(calls.m);
    EXPECT_EQ(calls.values.size(), 2u);
}

TEST_F(MediaFixture, TwoHoldersClosingTogetherEndTheUse) {
    // The kernel folds like events that queue up unread into one: two closes at once must
    // still end the use.
    auto media = makeLinuxMediaSystem(settings);
    Calls calls;
    ASSERT_EQ(calls.listenTo(*media, MediaType::Video), kNoError);
    fs::path node = root / "dev/video0";
    // A round adds one call for the start and one for the end, so round 3 waits for call 7 and
    // then call 8. Whether the two closes are folded depends on timing, hence the repetition.
    for (std::size_t round = 0; round < 20; ++round) {
        {
            HolderProcess first({}, opener(node));
            HolderProcess second({}, opener(node));
            ASSERT_TRUE(calls.waitFor(2 * round + 1)) << round;
            ::kill(first.pid(), SIGKILL);
            ::kill(second.pid(), SIGKILL);
        }
        ASSERT_TRUE(calls.waitFor(2 * round + 2)) << round;
        // Released at the end of the iteration, so the listener can record the next round's calls.
        std::lock_guard lock(calls.m);
        EXPECT_EQ(calls.values.back(), 0u) << round;
    }
}

TEST_F(MediaFixture, CameraHeldBeforeTheWatchReadsOneUntilItsHolderCloses) {
    fs::path node = root / "dev/video0";
    // Kept by pointer so that it can be ended in the middle of the test. It has the node open
    // before the media layer exists, so no open event will ever tell of this use.
    auto holder = std::make_unique<HolderProcess>(std::vector<int>{}, opener(node));
    auto media = makeLinuxMediaSystem(settings);
    std::uint32_t value = 0;
    EXPECT_EQ(media->getPropertyData(MediaType::Video, kVideoObjectBase, kRunningSomewhere, value),
              kNoError);
    EXPECT_EQ(value, 1u);  // found in the process table
    Calls calls;
    ASSERT_EQ(calls.listenTo(*media, MediaType::Video), kNoError);
    // The close is the first event the watch can see. It has to bring a call with 0 although no
    // call with 1 came before it, so the listener's starting state must already be "running".
    holder.reset();
    ASSERT_TRUE(calls.waitFor(1));
    EXPECT_EQ(calls.values[0], 0u);
}

TEST_F(MediaFixture, MicrophoneListenerFollowsTheSubstreamState) {
    auto media = makeLinuxMediaSystem(settings);
    Calls calls;
    ASSERT_EQ(calls.listenTo(*media, MediaType::Audio), kNoError);
    fs::path node = root / "dev/snd/pcmC0D0c";
    fs::path status = root / "proc/asound/card0/pcm0c/sub0/status";
    {
        HolderProcess holder({}, opener(node));
        tree.writeAtomically(status, "state: PREPARED\nowner_pid   : 1\n");
        // An open stream that is only prepared must cause no call. If it did, that call would come
        // first with 0 and the check for 1 below would fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        tree.writeAtomically(status, "state: RUNNING\nowner_pid   : 1\n");
        ASSERT_TRUE(calls.waitFor(1));
        EXPECT_EQ(calls.values[0], 1u);
        // The stream stops while its node stays open: the steady poll sees it.
        tree.writeAtomically(status, "state: SETUP\nowner_pid   : 1\n");
        ASSERT_TRUE(calls.waitFor(2));
        EXPECT_EQ(calls.values[1], 0u);
        tree.writeAtomically(status, "state: RUNNING\nowner_pid   : 1\n");
        ASSERT_TRUE(calls.waitFor(3));
        EXPECT_EQ(calls.values[2], 1u);
        // The status says closed before the holder gives up the node. Whichever of the two is
        // noticed first, they amount to one change and one call, the fourth.
        tree.writeAtomically(status, "closed\n");
    }
    ASSERT_TRUE(calls.waitFor(4));
    EXPECT_EQ(calls.values[3], 0u);
}

TEST_F(MediaFixture, TheSecondCameraAndTheSecondMicrophoneAreWatchedToo) {
    auto media = makeLinuxMediaSystem(settings);
    Calls camera, headset;
    ASSERT_EQ(camera.listenTo(*media, MediaType::Video, tree.kOtherCamera), kNoError);
    ASSERT_EQ(headset.listenTo(*media, MediaType::Audio, tree.kHeadset), kNoError);
    // Shares the media layer with the two watched devices. It must get no call at all, which shows
    // that an event is passed on just to the listeners of its own device.
    Calls first;  // the first camera stays idle throughout
    ASSERT_EQ(first.listenTo(*media, MediaType::Video), kNoError);
    {
        HolderProcess holder({}, opener(tree.otherCameraNode));
        ASSERT_TRUE(camera.waitFor(1));
        EXPECT_EQ(camera.at(0), 1u);
    }
    ASSERT_TRUE(camera.waitFor(2));
    EXPECT_EQ(camera.at(1), 0u);
    {
        HolderProcess holder({}, opener(tree.headsetNode));
        tree.writeAtomically(tree.headsetStatus, "state: RUNNING\nowner_pid   : 1\n");
        ASSERT_TRUE(headset.waitFor(1));
        EXPECT_EQ(headset.at(0), 1u);
        tree.writeAtomically(tree.headsetStatus, "closed\n");
    }
    ASSERT_TRUE(headset.waitFor(2));
    EXPECT_EQ(headset.at(1), 0u);
    // By now both devices have started and stopped, so a call sent to the wrong listener would
    // most likely have arrived.
    std::lock_guard lock(first.m);
    EXPECT_TRUE(first.values.empty());
}

TEST_F(MediaFixture, ACameraPluggedInLaterIsFoundAndWatchedAndOneUnpluggedGoes) {
    auto media = makeLinuxMediaSystem(settings);
    ListCalls list;
    ASSERT_EQ(list.listenTo(*media), kNoError);
    // A call from the first discovery must be over before the count is taken below, or it could be
    // mistaken for the call that the new camera causes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the first discovery
    const ObjectID webcam = kVideoObjectBase + 4;
    ASSERT_FALSE(hasDevice(*media, MediaType::Video, webcam));

    int seen = list.seen();
    auto began = std::chrono::steady_clock::now();
    fs::path node = tree.plugCamera(4, "USB Webcam");
    ASSERT_TRUE(list.waitPast(seen, std::chrono::seconds(2)));
    // The time is printed for information. The test itself asks just for a call within 2 s.
    std::cout << "camera plugged in: listed after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - began)
                     .count()
              << " ms\n";
    auto cameras = media->devicesWithMediaType(MediaType::Video);
    ASSERT_EQ(cameras.size(), 3u);
    // Cameras come in the order of their node numbers, so node 4 follows nodes 0 and 2 and lands
    // at index 2.
    EXPECT_EQ(cameras[2]->connectionID(), webcam);
    EXPECT_EQ(cameras[2]->localizedName(), "USB Webcam");
    EXPECT_EQ(cameras[2]->manufacturer(), "Webcam Maker");

    Calls calls;
    ASSERT_EQ(calls.listenTo(*media, MediaType::Video, webcam), kNoError);
    {
        HolderProcess holder({}, opener(node));
        ASSERT_TRUE(calls.waitFor(1));
        EXPECT_EQ(calls.at(0), 1u);
    }
    // The close is waited for before the camera is unplugged, so the use and the removal are seen
    // as separate steps.
    ASSERT_TRUE(calls.waitFor(2));

    seen = list.seen();
    tree.unplugCamera(4);
    ASSERT_TRUE(list.waitPast(seen, std::chrono::seconds(2)));
    EXPECT_FALSE(hasDevice(*media, MediaType::Video, webcam));
    std::uint32_t value = 0xFFFFFFFF;
    // The answer is the errno value itself, which tells a device that has gone from other
    // failures.
    EXPECT_EQ(media->getPropertyData(MediaType::Video, webcam, kRunningSomewhere, value), ENODEV);
    // The same node number plugged in again is a device again, to be watched anew.
    seen = list.seen();
    tree.plugCamera(4, "Another Webcam");
    ASSERT_TRUE(list.waitPast(seen, std::chrono::seconds(2)));
    EXPECT_TRUE(hasDevice(*media, MediaType::Video, webcam));
}

TEST_F(MediaFixture, ACameraUnpluggedAndPluggedInAgainAtOnceIsStillWatched) {
    fs::path node = tree.plugCamera(4, "USB Webcam");
    auto media = makeLinuxMediaSystem(settings);
    Calls calls;
    ASSERT_EQ(calls.listenTo(*media, MediaType::Video, kVideoObjectBase + 4), kNoError);
    // Both within one discovery's delay: the device never leaves the list, but its node is
    // a new one.
    tree.unplugCamera(4);
    tree.plugCamera(4, "USB Webcam");
    // Waits for the delayed discovery to run. If the holder opened the new node before it was
    // being watched, that open would give no event.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        HolderProcess holder({}, opener(node));
        // The listener was added for the old node and is not added again. A call here shows that
        // it carried over to the new node under the same object number.
        ASSERT_TRUE(calls.waitFor(1));
        EXPECT_EQ(calls.at(0), 1u);
    }
    ASSERT_TRUE(calls.waitFor(2));  // the listener's last call, before it goes
}

TEST_F(MediaFixture, AMicrophoneCardPluggedInLaterIsFound) {
    auto media = makeLinuxMediaSystem(settings);
    ListCalls list;
    ASSERT_EQ(list.listenTo(*media), kNoError);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int seen = list.seen();
    fs::path asound = settings.asound;
    // Appends to the card list and keeps the fixture's own cards, so card 5 is an addition and not
    // a replacement.
    writeFile(asound / "cards", readFile(asound / "cards") + " 5 [Mic]: USB-Audio - Desk Mic\n");
    writeFile(asound / "card5/pcm0c/info", "card: 5\ndevice: 0\nstream: CAPTURE\nid: USB Audio\n");
    writeFile(asound / "card5/pcm0c/sub0/status", "closed\n");
    // Comes last, so the card's line, its capture record and its status are already in place when
    // the node appears.
    writeFile(root / "dev/snd/pcmC5D0c", "");
    ASSERT_TRUE(list.waitPast(seen, std::chrono::seconds(2)));
    // The expected number is the base plus card number 5, although this is just the third
    // microphone.
    EXPECT_TRUE(hasDevice(*media, MediaType::Audio, kAudioObjectBase + 5));
}

}  // namespace
