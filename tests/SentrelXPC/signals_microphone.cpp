// The microphone query of the real enumerator on both Linux signals (the port lister on the
// media server's daemons and the sound-server registry), with a real sound server and real
// recorders nobody here wrote.
#include <signal.h>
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

    // Waits until pid has more running streams in the registry's table than it had (for a
    // pulse client: the pulse server), and a little longer for its buffers.
    void waitForStream(pid_t pid, std::uint32_t had = 0) {
        for (int i = 0; i < 100; ++i) {
            const CountTable table = sentrel::enumDomainUserClients(*registry_);
            if (const auto found = table.find(pid); found != table.end() && found->second > had)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    // Once `streamOwner` has one more stream than `had`, the microphone turns on and the
    // service is asked who uses it: its answer, and the state after it.
    struct Asked {
        sentrel::ProcessList named;
        sentrel::EnumeratorState now;
    };
    Asked askOnceStreaming(pid_t streamOwner, std::uint32_t had = 0) {
        waitForStream(streamOwner, had);
        enumerator_->updateAudioStatus(true);
        Asked asked{enumerator_->enumAudioProcs(), {}};
        asked.now = enumerator_->state();
        return asked;
    }

    SoundServer server_;
    std::shared_ptr<platform::SoundServerRegistry> registry_;
    std::unique_ptr<sentrel::Enumerator> enumerator_;
};

// Each recorder alone after an idle baseline. The sender signal is what a process shares with
// the media server as a whole: a native client's new objects are with the PipeWire server, a
// pulse client's new connection is with the pulse server, and the pulse server's own new stream
// to the PipeWire server makes it no candidate. A pulse client's stream is the pulse server's
// in the graph, and its client's once the kernel bears out every claim of the pulse server's
// clients.
TEST_F(MicrophoneQuery, EveryRecorderIsNamedAloneAfterABaseline) {
    enumerator_->updateAudioStatus(false);
    const sentrel::EnumeratorState idle = enumerator_->state();
    ASSERT_EQ(idle.coreAudioProcess, server_.pulseServer());
    EXPECT_EQ(idle.audioServerProcesses,
              (std::vector<pid_t>{server_.pulseServer(), server_.mediaServer()}));

    const std::string device = std::string("--device=") + SoundServer::kSource;
    const struct {
        const char* name;
        std::vector<std::string> argv;
        bool throughPulse;  // its stream in the graph is the pulse server's
    } recorders[] = {
        {"pw-record",
         {"/usr/bin/pw-record", std::string("--target=") + SoundServer::kSource, "/dev/null"},
         false},
        {"pipewiresrc audio",
         {"/usr/bin/gst-launch-1.0", "-q", "pipewiresrc",
          std::string("target-object=") + SoundServer::kSource, "!", "audio/x-raw", "!",
          "fakesink"},
         false},
        {"parec", {"/usr/bin/parec", device, "/dev/null"}, true},
        {"parecord", {"/usr/bin/parecord", device, "--raw", "/dev/null"}, true},
        {"arecord -D pulse",
         {"/usr/bin/arecord", "-q", "-D", "pulse", "-f", "S16_LE", "/dev/null"},
         true},
    };
    for (const auto& r : recorders) {
        SCOPED_TRACE(r.name);
        enumerator_->updateAudioStatus(false);
        const sentrel::EnumeratorState before = enumerator_->state();
        const pid_t recorder = server_.start(r.argv);
        ASSERT_GT(recorder, 0);
        const pid_t streamOwner = r.throughPulse ? server_.pulseServer() : recorder;
        const CountTable clients = before.userClients.value_or(CountTable{});
        const auto had = clients.find(streamOwner);
        const auto [named, now] =
            askOnceStreaming(streamOwner, had == clients.end() ? 0 : had->second);
        SoundServer::stop(recorder);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));

        // The new objects are the kernel's own fact, and so is each pulse client's connection
        // that its claim is checked against.
        EXPECT_EQ(grown(now.machSendersAudio, before.machSendersAudio),
                  std::vector<pid_t>{recorder});
        EXPECT_EQ(grown(now.userClients, before.userClients), std::vector<pid_t>{recorder});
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
    EXPECT_EQ(enumerator.state().audioServerProcesses, std::vector<pid_t>{server_.mediaServer()});

    ASSERT_TRUE(server_.startPulseServer()) << server_.error();
    enumerator.pass();  // the next baseline pass already asks the pulse server
    ASSERT_EQ(enumerator.state().coreAudioProcess, server_.pulseServer());
    EXPECT_EQ(enumerator.state().audioServerProcesses,
              (std::vector<pid_t>{server_.pulseServer(), server_.mediaServer()}));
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

// A native client connected, its stream idle, before the baseline pass: starting the stream
// makes the PipeWire server share its buffers with it, so it grows in both signals. So does one
// that had recorded and paused before the baseline (its buffers go with the pause).
TEST_F(MicrophoneQuery, ARecorderConnectedBeforeTheBaselineIsNamedWhenItStarts) {
    sentrel::test::LateRecorder late(server_.runtimeDir(), SoundServer::kSource);
    ASSERT_TRUE(late.connected());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const char* round : {"connected idle", "paused after recording"}) {
        SCOPED_TRACE(round);
        enumerator_->pass();  // the baseline pass
        const sentrel::EnumeratorState idle = enumerator_->state();
        ASSERT_TRUE(idle.machSendersAudio && idle.machSendersAudio->count(late.pid()));
        ASSERT_FALSE(idle.userClients && idle.userClients->count(late.pid()));

        ASSERT_TRUE(late.startRecording());
        const auto [named, now] = askOnceStreaming(late.pid());
        EXPECT_EQ(grown(now.machSendersAudio, idle.machSendersAudio),
                  std::vector<pid_t>{late.pid()});
        EXPECT_EQ(grown(now.userClients, idle.userClients), std::vector<pid_t>{late.pid()});
        ASSERT_TRUE(named.has_value());
        EXPECT_EQ(*named, std::vector<pid_t>{late.pid()});

        ASSERT_TRUE(late.stopRecording());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        enumerator_->updateAudioStatus(false);
    }
}

// A pulse client held its connection since before the baseline and makes its stream after
// it: nothing of its own grows in the kernel, and the graph knows the stream only as the pulse
// server's. With every claim of the pulse server's clients borne out by the kernel's table of
// its connections, the stream is the client's, in both signals.
TEST_F(MicrophoneQuery, APulseClientConnectedBeforeTheBaselineIsNamedWhenItRecords) {
    const pid_t late = server_.start({SENTREL_PULSE_LATE_RECORDER_PATH, SoundServer::kSource});
    ASSERT_GT(late, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    enumerator_->pass();  // the baseline pass
    const sentrel::EnumeratorState idle = enumerator_->state();
    ASSERT_TRUE(idle.machSendersAudio && idle.machSendersAudio->count(late));
    ASSERT_FALSE(idle.userClients && idle.userClients->count(late));

    ASSERT_EQ(::kill(late, SIGUSR1), 0);
    const auto [named, now] = askOnceStreaming(
        server_.pulseServer(), idle.userClients.value_or(CountTable{})[server_.pulseServer()]);
    SoundServer::stop(late);
    EXPECT_EQ(grown(now.machSendersAudio, idle.machSendersAudio), std::vector<pid_t>{late});
    EXPECT_EQ(grown(now.userClients, idle.userClients), std::vector<pid_t>{late});
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(*named, std::vector<pid_t>{late});
}

// A pulse client that claims another connected client's id leaves its own connection
// unclaimed: no claim of the pulse server's clients counts then, and its stream stays the
// pulse server's (never the other client's).
TEST_F(MicrophoneQuery, APulseClientClaimingAnothersIdIsNotTakenAtItsWord) {
    const pid_t other = server_.start({SENTREL_PULSE_LATE_RECORDER_PATH, SoundServer::kSource});
    ASSERT_GT(other, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    enumerator_->updateAudioStatus(false);
    const sentrel::EnumeratorState idle = enumerator_->state();
    const pid_t liar =
        server_.start({"/usr/bin/parec", std::string("--device=") + SoundServer::kSource,
                       "--property=application.process.id=" + std::to_string(other), "/dev/null"});
    ASSERT_GT(liar, 0);
    const auto [named, now] = askOnceStreaming(
        server_.pulseServer(), idle.userClients.value_or(CountTable{})[server_.pulseServer()]);
    SoundServer::stop(liar);
    SoundServer::stop(other);
    EXPECT_EQ(grown(now.userClients, idle.userClients), std::vector<pid_t>{server_.pulseServer()});
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(*named, std::vector<pid_t>{liar});  // still the one new connection
}

// A new PipeWire client since the baseline (as a new camera user through PipeWire is) grows
// the microphone's sender table too; a pulse recorder beside it is the one in both signals.
TEST_F(MicrophoneQuery, APulseRecorderBesideANewPipeWireClientIsNamed) {
    enumerator_->updateAudioStatus(false);
    const sentrel::EnumeratorState idle = enumerator_->state();
    sentrel::test::LateRecorder other(server_.runtimeDir(), SoundServer::kSource);
    ASSERT_TRUE(other.connected());
    const pid_t recorder = server_.start(
        {"/usr/bin/parec", std::string("--device=") + SoundServer::kSource, "/dev/null"});
    ASSERT_GT(recorder, 0);
    const auto [named, now] = askOnceStreaming(
        server_.pulseServer(), idle.userClients.value_or(CountTable{})[server_.pulseServer()]);
    SoundServer::stop(recorder);
    std::vector<pid_t> senders = grown(now.machSendersAudio, idle.machSendersAudio);
    EXPECT_EQ(senders.size(), 2u);
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(*named, std::vector<pid_t>{recorder});
}

}  // namespace
