// The media layer on a real PipeWire graph: the server's capture sources are microphones whose
// running state follows the graph's node events, and a card the graph stands for is not
// polled while its node is merely held open.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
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
    // Guards both seen and lists, which the listeners change on the dispatch queue while the
    // test's thread waits on cv.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::uint32_t> seen;
    int lists = 0;

    Status listenTo(MediaSystem& media, ObjectID id) {
        return media.addPropertyListener(
            MediaType::Audio, id, kRunningSomewhere, platform::dispatch::globalQueue(),
            [this, &media](ObjectID id, const std::vector<PropertyAddress>&) {
                // Starts with a value that is neither 0 nor 1, so a read that fails and leaves it
                // alone cannot pass for a running state. The read comes before the lock, so m is
                // not held during the call into the media layer.
                std::uint32_t value = 0xFFFFFFFF;
                media.getPropertyData(MediaType::Audio, id, kRunningSomewhere, value);
                std::lock_guard lock(m);
                seen.push_back(value);
                cv.notify_all();
            });
    }
    // Counts the calls and nothing more. What changed has to be looked up in the device list
    // afterwards.
    Status listenToLists(MediaSystem& media) {
        return media.addDeviceListListener(platform::dispatch::globalQueue(), [this] {
            std::lock_guard lock(m);
            ++lists;
            cv.notify_all();
        });
    }
    // Waits until the last value read is `value`.
    bool waitForLast(std::uint32_t value, std::chrono::milliseconds timeout = 5000ms) {
        // Looks at the last value alone, so repeated or passing values before it do no harm. If
        // the last value already matches, this returns at once, so a test has to see the opposite
        // value first to prove a change.
        std::unique_lock lock(m);
        return cv.wait_for(lock, timeout, [&] { return !seen.empty() && seen.back() == value; });
    }
    // The count is the total since listening began, not since this call, and more calls than asked
    // for also satisfy it.
    bool waitForLists(int count, std::chrono::milliseconds timeout = 5000ms) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, timeout, [&] { return lists >= count; });
    }
};

// Polls for conditions that no listener announces. The condition is tried before the deadline is
// looked at, so it runs at least once even with a zero timeout, and one slow try can last past the
// deadline.
template <typename F>
bool eventuallyTrue(F condition, std::chrono::milliseconds timeout = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Asks for a fresh device list on each call, so repeated calls follow the devices as they come and
// go. Gives null when no device has the name, which lets the tests use the result as a condition.
DevicePtr deviceNamed(MediaSystem& media, const std::string& uniqueID) {
    for (auto& device : media.devicesWithMediaType(MediaType::Audio))
        if (device->uniqueID() == uniqueID) return device;
    return nullptr;
}

// The media layer on a fixture device tree with a real sound server of the given kind.
template <typename Server>
class MediaOnServer : public ::testing::Test {
  protected:
    // Runs after the members below are constructed, so the check sees a server whose constructor
    // has finished.
    void SetUp() override { SENTREL_REQUIRE_SOUND_SERVER(server); }

    // The order of these members matters: the tree is built in dir, and settings reads both the
    // tree and the server. C++ constructs them from top to bottom and destroys them in reverse, so
    // the server goes last.
    Server server;
    TempDir dir;
    MediaFixtureTree tree{dir.path()};
    // Takes the fixture's settings and changes just the folder where the sound server is looked
    // for, so cards come from the fixture tree while sources come from the private server.
    MediaSettings settings = [this] {
        MediaSettings s = tree.settings;
        s.soundServerRuntime = server.runtimeDir();
        return s;
    }();
};
using MediaOnSoundServer = MediaOnServer<SoundServer>;

TEST_F(MediaOnSoundServer, ACaptureSourceOfTheServerIsAMicrophoneThatFollowsItsStreams) {
    auto media = makeLinuxMediaSystem(settings);
    auto source = deviceNamed(*media, std::string("source:") + SoundServer::kSource);
    ASSERT_TRUE(source) << "the server's source is no microphone";
    EXPECT_TRUE(source->isAudioDevice());
    ASSERT_TRUE(source->connectionID());
    EXPECT_GE(*source->connectionID(), kSoundSourceObjectBase);
    // The fixture's cards are still there, first.
    auto mics = media->devicesWithMediaType(MediaType::Audio);
    // Two fixture cards with capture plus the server's one source. The cards come first in the
    // list, so adding a server does not change which microphone leads it.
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
    // The recorders run in turn on one listener. After the first round the last value is 0, so the
    // 1 awaited in the second round has to come from the second recorder.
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
    // The media.class property turns the null sink into a capture source, which stands in for a
    // device that appears while the media layer is already running.
    ASSERT_EQ(server.run({"/usr/bin/pactl", "load-module", "module-null-sink",
                          "sink_name=sentrel_bluetooth_like", "media.class=Audio/Source"}),
              0);
    // A list call says that something changed, not that the new source is already there, so the
    // lookup is then repeated until it finds the source.
    ASSERT_TRUE(values.waitForLists(1));
    EXPECT_TRUE(
        eventuallyTrue([&] { return deviceNamed(*media, "source:sentrel_bluetooth_like"); }));
    // Unloading by module name takes out every loaded instance of that module, not just the one
    // loaded above. That is why the server's standard source is expected to disappear as well.
    ASSERT_EQ(server.run({"/usr/bin/pactl", "unload-module", "module-null-sink"}), 0);
    EXPECT_TRUE(eventuallyTrue([&] {
        return !deviceNamed(*media, "source:sentrel_bluetooth_like") &&
               !deviceNamed(*media, std::string("source:") + SoundServer::kSource);
    }));
}

TEST_F(MediaOnSoundServer, ACardTheGraphStandsForFollowsItsStreamAndIsNotPolledWhileHeld) {
    // A source of the server that says it is card 0 of the fixture.
    ASSERT_EQ(
        server.run({"/usr/bin/pactl", "load-module", "module-null-sink", "sink_name=sentrel_card0",
                    "media.class=Audio/Source/Virtual", "api.alsa.card=0"}),
        0);
    auto media = makeLinuxMediaSystem(settings);
    EXPECT_FALSE(deviceNamed(*media, "source:sentrel_card0")) << "the card stands for it";
    Values values;
    // Listens on the card's own object, since the source that stands for it is not listed
    // separately. Running states from the graph have to arrive under the card's number.
    ASSERT_EQ(values.listenTo(*media, MediaFixtureTree::kMic), kNoError);

    // The sound server holds the node open with its stream stopped, long past the burst
    // after the open.
    platform::UniqueFd held(::open(tree.micNode.c_str(), O_RDONLY | O_CLOEXEC));
    // PREPARED means open but not running, so a poll of this file would find a held node without a
    // stream. The file keeps this text to the end of the test.
    MediaFixtureTree::writeAtomically(tree.micStatus, "state: PREPARED\nowner_pid   : 1\n");
    std::this_thread::sleep_for(1300ms);
    // The watch starts after the 1300 ms sleep, so reads in the burst that follows the open are
    // not counted. It also has to come after the status is rewritten, because inotify follows the
    // file that the path names when the watch is added.
    platform::UniqueFd spy(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_GE(::inotify_add_watch(spy.get(), tree.micStatus.c_str(), IN_ACCESS | IN_OPEN), 0);
    std::this_thread::sleep_for(500ms);
    char events[4096];
    // The descriptor does not block, so with no event queued the read fails at once. A result of
    // zero or more would mean that something opened or read the status file during the 500 ms.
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
    const std::string source = std::string("source:") + SoundServer::kSource;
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
    // The new server may not accept clients yet, so the whole command is run again until it exits
    // with 0. With object.linger the node outlives the short-lived pw-cli process that made it.
    bool made = eventuallyTrue(
        [&] {
            return server.run({"/usr/bin/pw-cli", "create-node", "adapter",
                               "{ factory.name=support.null-audio-sink node.name=sentrel_again "
                               "media.class=Audio/Source/Virtual object.linger=true }"}) == 0;
        },
        5000ms);
    EXPECT_TRUE(made);
    // Waits 6 s because the media layer tries to connect every 2 s, which leaves room for more
    // than one attempt.
    EXPECT_TRUE(
        eventuallyTrue([&] { return deviceNamed(*media, "source:sentrel_again"); }, 6000ms));
    SoundServer::stop(again);
}

// A PulseAudio server alone (no PipeWire) on a private runtime folder, with a capture source
// of its own and one that says it is the fixture's card 0 (a remapped source: the null source
// takes no properties).
class PulseAudioServer {
  public:
    // Returns once the last of the sources is listed or 5 s have passed. Both waits below share
    // the one deadline, so a slow socket leaves less time for the sources. Failure is kept in
    // error_ and not thrown, so a caller has to check running().
    PulseAudioServer() {
        std::filesystem::create_directories(dir_.path() / "home");
        std::filesystem::create_directories(dir_.path() / "pulse");
        const std::string d = dir_.path().string();
        // With -n no default script is loaded, so the server has just the modules named here,
        // loaded in this order. The base source must come before the remapped one that names it as
        // master. An idle time of -1 keeps the server alive while no client is connected.
        std::vector<std::string> argv = {
            "/usr/bin/pulseaudio",
            "-n",
            "--daemonize=no",
            "--exit-idle-time=-1",
            "--disable-shm=yes",
            "--use-pid-file=no",
            "--log-target=stderr",
            "-L",
            "module-native-protocol-unix auth-anonymous=1 socket=" + d + "/pulse/native",
            "-L",
            std::string("module-null-source source_name=") + kSource,
            "-L",
            "module-null-source source_name=sentrel_pulse_base",
            "-L",
            "module-remap-source master=sentrel_pulse_base source_name=sentrel_pulse_card0 "
            "source_properties=alsa.card=0"};
        // This is the child's whole environment, nothing is inherited. HOME and the XDG folders
        // point into the temporary folder, which keeps the user's own sound settings and server
        // out of the test.
        std::vector<std::string> env = {"HOME=" + d + "/home", "XDG_RUNTIME_DIR=" + d,
                                        "XDG_CONFIG_HOME=" + d + "/home/.config",
                                        "PATH=/usr/bin:/bin", "LANG=C"};
        pid_ = spawn(argv, env, d + "/pulseaudio.log");
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline &&
               !std::filesystem::exists(dir_.path() / "pulse/native"))
            std::this_thread::sleep_for(20ms);
        // The modules after the socket's load a moment later.
        bool listed = false;
        const std::string out = d + "/sources.txt";
        // Looks for the source of the last module on the command line, so once it is listed the
        // earlier ones have loaded too. Output from repeated runs piles up in the same file, which
        // does not disturb a search for one name.
        while (!listed && std::chrono::steady_clock::now() < deadline) {
            pid_t lister =
                spawn({"/usr/bin/pactl", "list", "short", "sources"},
                      {"PULSE_SERVER=unix:" + d + "/pulse/native", "HOME=" + d + "/home"}, out);
            // Waiting for the process reaps it and also makes sure its output is complete before
            // the file is read.
            if (lister > 0) ::waitpid(lister, nullptr, 0);
            listed = sentrel::test::readFile(out).find("sentrel_pulse_card0") != std::string::npos;
            if (!listed) std::this_thread::sleep_for(50ms);
        }
        if (!listed) error_ = "pulseaudio did not start (see " + d + "/pulseaudio.log)";
    }
    // The body of a destructor runs before the members are destroyed, so the server is stopped
    // while its folder still exists.
    ~PulseAudioServer() { stop(pid_); }
    bool running() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::filesystem::path& runtimeDir() const { return dir_.path(); }
    // A recorder of the source (parecord), started in the server's environment.
    pid_t record(const std::string& source) const {
        const std::string d = dir_.path().string();
        return spawn({"/usr/bin/parecord", "--device=" + source, "--raw", "/dev/null"},
                     {"PULSE_SERVER=unix:" + d + "/pulse/native", "HOME=" + d + "/home",
                      "PATH=/usr/bin:/bin"},
                     d + "/parecord.log");
    }
    static void stop(pid_t pid) { SoundServer::stop(pid); }
    static constexpr const char* kSource = "sentrel_pulse_source";

  private:
    // Starts a program without a path search, so argv[0] must be a full path. Gives the process
    // number, or -1 if the spawn failed. A program that starts and then exits early still counts
    // as started.
    static pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& log) {
        // The pointer arrays borrow the text of argv and env, which outlive the call, and each has
        // to end in a null pointer. The casts are needed because posix_spawn takes pointers to
        // non-const characters.
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The actions run in the child in the order they are added. Descriptor 1 has to be the log
        // before it is copied to 2, so that errors go to the same file, and closing from 3 upward
        // keeps the test's own descriptors out of the child.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        pid_t pid = -1;
        // posix_spawn returns the error number itself and does not set errno, so anything other
        // than 0 is a failure.
        int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        return rc == 0 ? pid : -1;
    }
    TempDir dir_;
    std::string error_;
    pid_t pid_ = -1;
};

using MediaOnPulseAudio = MediaOnServer<PulseAudioServer>;

TEST_F(MediaOnPulseAudio, ItsSourcesAreMicrophonesThatFollowTheirRecordersWithoutAPoll) {
    auto media = makeLinuxMediaSystem(settings);
    auto source = deviceNamed(*media, std::string("source:") + PulseAudioServer::kSource);
    ASSERT_TRUE(source) << "the server's source is no microphone";
    EXPECT_FALSE(deviceNamed(*media, "source:sentrel_pulse_card0")) << "the card stands for it";
    // A monitor source gives back what a sink plays, so it must not be listed as a microphone.
    EXPECT_FALSE(deviceNamed(*media, "source:auto_null.monitor"));

    // Separate collectors, so that the values of the server's own source and those of the card
    // cannot be mistaken for each other.
    Values own, card;
    ASSERT_EQ(own.listenTo(*media, *source->connectionID()), kNoError);
    ASSERT_EQ(card.listenTo(*media, MediaFixtureTree::kMic), kNoError);
    pid_t pid = server.record(PulseAudioServer::kSource);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(own.waitForLast(1));
    PulseAudioServer::stop(pid);
    EXPECT_TRUE(own.waitForLast(0));

    // The card the server holds open, its stream stopped: not polled, and its stream's
    // start comes from the server's events.
    platform::UniqueFd held(::open(tree.micNode.c_str(), O_RDONLY | O_CLOEXEC));
    // Same arrangement as for the PipeWire graph: an open node, a stopped stream, and a watch
    // added after the burst has passed.
    MediaFixtureTree::writeAtomically(tree.micStatus, "state: PREPARED\nowner_pid   : 1\n");
    std::this_thread::sleep_for(1300ms);
    platform::UniqueFd spy(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_GE(::inotify_add_watch(spy.get(), tree.micStatus.c_str(), IN_ACCESS | IN_OPEN), 0);
    std::this_thread::sleep_for(500ms);
    char events[4096];
    EXPECT_LT(::read(spy.get(), events, sizeof events), 0) << "the status file was polled";
    // Records from the remapped source that claims card 0. The status file is left at PREPARED, so
    // the 1 that reaches the card's listener has to come from the server.
    pid = server.record("sentrel_pulse_card0");
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(card.waitForLast(1));
    PulseAudioServer::stop(pid);
    EXPECT_TRUE(card.waitForLast(0));
}

}  // namespace
