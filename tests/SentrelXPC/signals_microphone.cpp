// The microphone query of the real enumerator on both Linux signals (the port lister on the
// audio daemon and the sound-server registry), with a real sound server and real recorders.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "Platform/linux/SoundServerRegistry.h"
#include "SentrelXPC/DaemonLookup.h"
#include "SentrelXPC/Enumerator.h"
#include "SentrelXPC/EnumeratorProfile.h"
#include "SentrelXPC/UserClients.h"
#include "tests/support/LateRecorder.h"
#include "tests/support/SoundServer.h"

namespace {

using sentrel::CountTable;
using sentrel::test::SoundServer;

std::vector<pid_t> grown(const std::optional<CountTable>& now,
                         const std::optional<CountTable>& before) {
    std::vector<pid_t> ids;
    for (const auto& [pid, count] : now.value_or(CountTable{})) {
        auto old = before ? before->find(pid) : CountTable::const_iterator{};
        if (!before || old == before->end() || count > old->second) ids.push_back(pid);
    }
    return ids;
}

class MicrophoneQuery : public ::testing::Test {
  protected:
    void SetUp() override {
        SENTREL_REQUIRE_SOUND_SERVER(server_);
        registry_ = std::make_shared<platform::SoundServerRegistry>(
            platform::SoundServerRegistry::forRuntimeFolder(
                ::getuid(), ::getgid(), server_.runtimeDir(), SENTREL_MEDIAGRAPH_PATH));
        sentrel::EnumeratorConfig config;
        config.profile = sentrel::linuxProfile();
        config.portListerPath = SENTREL_PORTLISTER_PATH;
        config.samplerPath = SENTREL_SAMPLER_PATH;
        config.registry = registry_;
        config.system = sentrel::supportLibrarySystem();
        // A test machine may run a PipeWire of its own, so the daemons are the ones this test
        // started.
        config.system.findProcess = [this](const std::string& path) { return daemon(path); };
        config.system.isDaemonProcess = [this](pid_t pid, const std::string& path) {
            return pid == daemon(path);
        };
        config.system.frontmostApplication = [] { return 0; };  // no desktop in tests
        enumerator_ = std::make_unique<sentrel::Enumerator>(std::move(config));
    }

    pid_t daemon(const std::string& path) const {
        if (path == "/usr/bin/pipewire-pulse") return server_.pulseServer();
        if (path == "/usr/bin/pipewire") return server_.mediaServer();
        return 0;
    }

    // Waits until pid's stream runs in the registry's table (or, for a pulse client, until the
    // pulse server's do), and a little longer for its buffers.
    void waitForStream(pid_t pid) {
        for (int i = 0; i < 100; ++i) {
            if (sentrel::enumDomainUserClients(*registry_).count(pid)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    SoundServer server_;
    std::shared_ptr<platform::SoundServerRegistry> registry_;
    std::unique_ptr<sentrel::Enumerator> enumerator_;
};

TEST_F(MicrophoneQuery, APulseRecorderIsNamedByItsConnectionToThePulseServer) {
    enumerator_->updateAudioStatus(false);  // the idle baseline
    const sentrel::EnumeratorState idle = enumerator_->state();
    ASSERT_EQ(idle.coreAudioProcess, server_.pulseServer());

    for (const char* program : {"/usr/bin/parecord", "/usr/bin/arecord"}) {
        SCOPED_TRACE(program);
        const std::vector<std::string> argv =
            std::string(program) == "/usr/bin/parecord"
                ? std::vector<std::string>{program, std::string("--device=") + SoundServer::kSource,
                                           "--raw", "/dev/null"}
                : std::vector<std::string>{program, "-q",     "-D",       "pulse",
                                           "-f",    "S16_LE", "/dev/null"};
        enumerator_->updateAudioStatus(false);
        const sentrel::EnumeratorState before = enumerator_->state();
        pid_t recorder = server_.start(argv);
        waitForStream(server_.pulseServer());
        enumerator_->updateAudioStatus(true);
        sentrel::ProcessList named = enumerator_->enumAudioProcs();
        const sentrel::EnumeratorState now = enumerator_->state();
        SoundServer::stop(recorder);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));

        // The new connection is the kernel's own fact; the stream's pid in the graph is the
        // pulse server's, since that is whose socket the media server knows.
        EXPECT_EQ(grown(now.machSendersAudio, before.machSendersAudio),
                  std::vector<pid_t>{recorder});
        EXPECT_EQ(grown(now.userClients, before.userClients),
                  std::vector<pid_t>{server_.pulseServer()});
        ASSERT_TRUE(named.has_value());
        EXPECT_EQ(*named, std::vector<pid_t>{recorder});
    }
}

TEST_F(MicrophoneQuery, ThePulseServerStartedAfterTheFirstLookupIsAskedFromThen) {
    // The real identity check: a recorded id stands for the daemon only while it runs it.
    enumerator_.reset();
    server_.stopPulseServer();
    sentrel::EnumeratorConfig config;
    config.profile = sentrel::linuxProfile();
    config.portListerPath = SENTREL_PORTLISTER_PATH;
    config.samplerPath = SENTREL_SAMPLER_PATH;
    config.registry = registry_;
    config.system = sentrel::supportLibrarySystem();
    config.system.findProcess = [this](const std::string& path) -> pid_t {
        const pid_t pid = path == "/usr/bin/pipewire-pulse" ? server_.pulseServer()
                          : path == "/usr/bin/pipewire"     ? server_.mediaServer()
                                                            : 0;
        return sentrel::isDaemonProcess(pid, path) ? pid : 0;
    };
    config.system.isDaemonProcess = [](pid_t pid, const std::string& path) {
        return sentrel::isDaemonProcess(pid, path);
    };
    config.system.frontmostApplication = [] { return 0; };
    sentrel::Enumerator enumerator(std::move(config));

    enumerator.updateAudioStatus(false);
    ASSERT_EQ(enumerator.state().coreAudioProcess, server_.mediaServer());

    ASSERT_TRUE(server_.startPulseServer()) << server_.error();
    enumerator.pass();  // the next baseline pass already asks the pulse server
    ASSERT_EQ(enumerator.state().coreAudioProcess, server_.pulseServer());
    pid_t recorder =
        server_.start({"/usr/bin/parecord", std::string("--device=") + SoundServer::kSource,
                       "--raw", "/dev/null"});
    waitForStream(server_.pulseServer());
    enumerator.updateAudioStatus(true);
    sentrel::ProcessList named = enumerator.enumAudioProcs();
    SoundServer::stop(recorder);
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(*named, std::vector<pid_t>{recorder});
}

// Native clients and clients whose stream only starts after the baseline show in the
// user-client signal at once. The query's rules still ask for a rise in the audio daemon's
// shared objects, which a native client never shows the pulse server, so with no sender
// candidate the query falls back to the frontmost application (none here).
TEST_F(MicrophoneQuery, NativeAndLateRecordersShowInTheUserClients) {
    sentrel::test::LateRecorder late(server_.runtimeDir(), SoundServer::kSource);
    ASSERT_TRUE(late.connected());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    enumerator_->updateAudioStatus(false);
    const sentrel::EnumeratorState idle = enumerator_->state();
    ASSERT_FALSE(idle.userClients && idle.userClients->count(late.pid()));

    ASSERT_TRUE(late.startRecording());
    pid_t native = server_.start(
        {"/usr/bin/pw-record", std::string("--target=") + SoundServer::kSource, "/dev/null"});
    waitForStream(native);
    waitForStream(late.pid());
    enumerator_->updateAudioStatus(true);
    sentrel::ProcessList named = enumerator_->enumAudioProcs();
    const sentrel::EnumeratorState now = enumerator_->state();
    SoundServer::stop(native);

    std::vector<pid_t> expected{late.pid(), native};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(grown(now.userClients, idle.userClients), expected);
    EXPECT_EQ(grown(now.machSendersAudio, idle.machSendersAudio), std::vector<pid_t>{});
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(*named, std::vector<pid_t>{});
}

}  // namespace
