// The microphone query of the real enumerator on both Linux signals (the port lister on the
// pulse server and the sound-server registry), with a real sound server and real recorders.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Platform/linux/SoundServerRegistry.h"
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
            platform::SoundServerRegistry::forRuntimeFolder(::getuid(), server_.runtimeDir(),
                                                            server_.home()));
        sentrel::EnumeratorConfig config;
        config.profile = sentrel::linuxProfile();
        config.portListerPath = SENTREL_PORTLISTER_PATH;
        config.samplerPath = SENTREL_SAMPLER_PATH;
        config.registry = registry_;
        config.system = sentrel::supportLibrarySystem();
        // The pulse server runs the PipeWire executable under another name, so an
        // executable-path lookup cannot tell the two apart; point at the one this test started.
        config.system.findProcess = [pulse = server_.pulseServer()](const std::string& path) {
            return path == "/usr/bin/pipewire-pulse" ? pulse : 0;
        };
        config.system.frontmostApplication = [] { return 0; };  // no desktop in tests
        enumerator_ = std::make_unique<sentrel::Enumerator>(std::move(config));
    }

    // Waits until the server lists a stream of pid, and a little longer for its buffers.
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

TEST_F(MicrophoneQuery, ARecorderThatConnectsAfterTheBaselineIsNamedByBothSignals) {
    enumerator_->updateAudioStatus(false);  // the idle baseline
    const sentrel::EnumeratorState idle = enumerator_->state();
    ASSERT_EQ(idle.coreAudioProcess, server_.pulseServer());

    pid_t recorder =
        server_.start({"/usr/bin/parecord", std::string("--device=") + SoundServer::kSource,
                       "--raw", "/dev/null"});
    waitForStream(recorder);
    enumerator_->updateAudioStatus(true);
    sentrel::ProcessList named = enumerator_->enumAudioProcs();
    const sentrel::EnumeratorState now = enumerator_->state();
    SoundServer::stop(recorder);

    EXPECT_EQ(grown(now.machSendersAudio, idle.machSendersAudio), std::vector<pid_t>{recorder});
    EXPECT_EQ(grown(now.userClients, idle.userClients), std::vector<pid_t>{recorder});
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(*named, std::vector<pid_t>{recorder});
}

TEST_F(MicrophoneQuery, AClientConnectedBeforeTheBaselineShowsOnlyInTheUserClients) {
    sentrel::test::LateRecorder client({::getuid(), server_.runtimeDir(), server_.home()},
                                       SoundServer::kSource);
    ASSERT_TRUE(client.connected());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    enumerator_->updateAudioStatus(false);
    const sentrel::EnumeratorState idle = enumerator_->state();
    // Its connection is already part of the baseline.
    ASSERT_TRUE(idle.machSendersAudio && idle.machSendersAudio->count(client.pid()));

    ASSERT_TRUE(client.startRecording());
    waitForStream(client.pid());
    enumerator_->updateAudioStatus(true);
    sentrel::ProcessList named = enumerator_->enumAudioProcs();
    const sentrel::EnumeratorState now = enumerator_->state();

    // Recording on an existing connection shares nothing new with the server: the sender
    // signal stays flat, the new stream shows in the user clients, and with no sender
    // candidate the query falls back to the frontmost application (none here).
    EXPECT_EQ(grown(now.machSendersAudio, idle.machSendersAudio), std::vector<pid_t>{});
    EXPECT_EQ(grown(now.userClients, idle.userClients), std::vector<pid_t>{client.pid()});
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(*named, std::vector<pid_t>{});
}

}  // namespace
