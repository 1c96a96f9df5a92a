// The microphone's user-client source against a real sound server, and the microphone query
// built on both Linux signals.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "Platform/linux/AlsaCaptureHandles.h"
#include "Platform/linux/PulseConnection.h"
#include "Platform/linux/PulseProtocol.h"
#include "Platform/linux/SoundServerRegistry.h"
#include "SentrelXPC/Enumerator.h"
#include "SentrelXPC/UserClients.h"
#include "tests/support/HolderProcess.h"
#include "tests/support/SoundServer.h"
#include "tests/support/TempDir.h"

namespace {

using platform::SoundServerRegistry;
using sentrel::CountTable;
using sentrel::test::SoundServer;
namespace fs = std::filesystem;

std::shared_ptr<SoundServerRegistry> registryFor(const SoundServer& server) {
    return std::make_shared<SoundServerRegistry>(
        SoundServerRegistry::forRuntimeFolder(::getuid(), server.runtimeDir(), server.home()));
}

// Polls the registry until the table satisfies done, or five seconds pass.
CountTable waitForTable(SoundServerRegistry& registry,
                        const std::function<bool(const CountTable&)>& done) {
    CountTable table;
    for (int i = 0; i < 100; ++i) {
        table = sentrel::enumDomainUserClients(registry);
        if (done(table)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return table;
}

std::vector<std::string> recorder(const char* kind) {
    if (std::string(kind) == "parecord")
        return {"/usr/bin/parecord", std::string("--device=") + SoundServer::kSource, "--raw",
                "/dev/null"};
    return {"/usr/bin/pw-record", "--target", SoundServer::kSource, "/dev/null"};
}

class SoundServerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = new SoundServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static SoundServer* server_;
};
SoundServer* SoundServerTest::server_ = nullptr;

TEST_F(SoundServerTest, EachRecorderIsOneChildOfItsProcessAndEveryHandleIsReleased) {
    SENTREL_REQUIRE_SOUND_SERVER(*server_);
    auto registry = registryFor(*server_);
    pid_t pulseClient = server_->start(recorder("parecord"));
    pid_t nativeClient = server_->start(recorder("pw-record"));
    CountTable table = waitForTable(*registry, [&](const CountTable& t) {
        return t.count(pulseClient) && t.count(nativeClient);
    });
    std::vector<std::string> texts;
    auto root = registry->rootDomain();
    for (auto child : registry->children(root).value_or(std::vector<platform::RegistryHandle>{})) {
        texts.push_back(registry->creatorText(child).value_or(""));
        registry->release(child);
    }
    registry->release(root);
    SoundServer::stop(pulseClient);
    SoundServer::stop(nativeClient);

    EXPECT_EQ(table, (CountTable{{pulseClient, 1}, {nativeClient, 1}}));
    EXPECT_EQ(registry->openHandles(), 0u);
    EXPECT_NE(
        std::find(texts.begin(), texts.end(), "pid " + std::to_string(pulseClient) + ", pacat"),
        texts.end());
}

TEST_F(SoundServerTest, TheSocketMustBeTheUsersAndReachedWithoutLinks) {
    SENTREL_REQUIRE_SOUND_SERVER(*server_);
    std::string error;
    // Another user's server is not asked.
    platform::pulse::ServerLocation other{::getuid() + 4242, server_->runtimeDir(),
                                          server_->home()};
    EXPECT_FALSE(platform::pulse::listCaptureStreams(other, std::chrono::seconds(2), error));
    EXPECT_FALSE(error.empty());

    // A runtime folder whose pulse folder or socket is a link to the real one is refused.
    sentrel::test::TempDir linked;
    ::chmod(linked.path().c_str(), 0700);
    fs::create_directory_symlink(server_->runtimeDir() / "pulse", linked / "pulse");
    platform::pulse::ServerLocation viaLink{::getuid(), linked.path(), server_->home()};
    error.clear();
    EXPECT_FALSE(platform::pulse::listCaptureStreams(viaLink, std::chrono::seconds(2), error));
    fs::remove(linked / "pulse");
    fs::create_directory(linked / "pulse");
    ::chmod((linked / "pulse").c_str(), 0700);
    fs::create_symlink(server_->runtimeDir() / "pulse" / "native", linked / "pulse" / "native");
    error.clear();
    EXPECT_FALSE(platform::pulse::listCaptureStreams(viaLink, std::chrono::seconds(2), error));
    EXPECT_NE(error.find("socket"), std::string::npos) << error;

    // The real one answers.
    platform::pulse::ServerLocation real{::getuid(), server_->runtimeDir(), server_->home()};
    error.clear();
    EXPECT_TRUE(platform::pulse::listCaptureStreams(real, std::chrono::seconds(2), error)) << error;
}

// A reply recorded from PipeWire's pulse server (first two bytes: the fuzz target's selector
// and the protocol version), whole and cut short.
TEST(PulseReplies, ReadARecordedStreamListAndRefuseEveryTruncation) {
    std::string recorded =
        sentrel::test::readFile(SENTREL_FIXTURES_DIR "/../fuzz/corpus/pulsereply/source-outputs");
    ASSERT_GT(recorded.size(), 2u);
    std::span<const std::uint8_t> payload(
        reinterpret_cast<const std::uint8_t*>(recorded.data()) + 2, recorded.size() - 2);
    std::uint32_t version = static_cast<std::uint8_t>(recorded[1]);

    auto outputs = platform::pulse::parseSourceOutputs(payload, version);
    ASSERT_TRUE(outputs.has_value());
    ASSERT_EQ(outputs->size(), 1u);
    EXPECT_EQ(outputs->front().properties.count("application.process.id"), 1u);
    // Read with an older version's layout the same bytes no longer line up.
    EXPECT_FALSE(platform::pulse::parseSourceOutputs(payload, 13).has_value());
    for (std::size_t cut = 1; cut < payload.size(); ++cut)
        ASSERT_FALSE(platform::pulse::parseSourceOutputs(payload.first(cut), version)) << cut;
}

TEST(SoundServerCookie, IsReadOnlyFromTheUsersOwnFilesWithoutLinks) {
    sentrel::test::TempDir home;
    std::string cookie(256, 'k');
    sentrel::test::writeFile(home / "secret", cookie);
    platform::pulse::ServerLocation location{::getuid(), "/nonexistent", home.path()};

    fs::create_directories(home / ".config");
    fs::create_symlink(home / "secret", home / ".config" / "pulse");  // folder link
    EXPECT_FALSE(platform::pulse::readCookie(location));
    fs::remove(home / ".config" / "pulse");
    fs::create_directories(home / ".config" / "pulse");
    fs::create_symlink(home / "secret", home / ".config" / "pulse" / "cookie");  // file link
    EXPECT_FALSE(platform::pulse::readCookie(location));
    fs::remove(home / ".config" / "pulse" / "cookie");
    sentrel::test::writeFile(home / ".config" / "pulse" / "cookie", "short");
    EXPECT_FALSE(platform::pulse::readCookie(location));
    sentrel::test::writeFile(home / ".config" / "pulse" / "cookie", cookie);
    auto read = platform::pulse::readCookie(location);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(std::string(read->begin(), read->end()), cookie);
    // Somebody else's file is not the user's cookie.
    location.uid = ::getuid() + 4242;
    EXPECT_FALSE(platform::pulse::readCookie(location));
}

TEST(AlsaCaptureHandles, CountsEveryOpenCaptureNodeDescriptor) {
    sentrel::test::TempDir dev;
    for (const char* node : {"pcmC0D0c", "pcmC0D0p", "controlC0", "pcmC1D12c"})
        sentrel::test::writeFile(dev / "snd" / node, "");
    std::string snd = (dev / "snd").string();
    int capture1 = ::open((snd + "/pcmC0D0c").c_str(), O_RDONLY);
    int capture2 = ::open((snd + "/pcmC1D12c").c_str(), O_RDONLY);
    int playback = ::open((snd + "/pcmC0D0p").c_str(), O_RDONLY);
    int control = ::open((snd + "/controlC0").c_str(), O_RDONLY);
    sentrel::test::HolderProcess holder({capture1, capture2, playback, control});
    for (int fd : {capture1, capture2, playback, control}) ::close(fd);

    // Without the kernel's tree of substreams every process is walked.
    int mine = 0;
    for (const auto& handle :
         platform::alsaCaptureHandles("/proc", snd, (dev / "no-asound").string()))
        if (handle.pid == holder.pid()) ++mine;
    EXPECT_EQ(mine, 2);

    struct Case {
        const char* target;
        bool capture;
    } cases[] = {{"/dev/snd/pcmC0D0c", true},   {"/dev/snd/pcmC10D3c", true},
                 {"/dev/snd/pcmC0D0p", false},  {"/dev/snd/pcmCD0c", false},
                 {"/dev/snd/pcmC0Dc", false},   {"/dev/snd/pcmC0D0cx", false},
                 {"/dev/sndx/pcmC0D0c", false}, {"/dev/snd/sub/pcmC0D0c", false}};
    for (const auto& c : cases)
        EXPECT_EQ(platform::isAlsaCaptureNode(c.target, "/dev/snd"), c.capture) << c.target;
}

// With the kernel's tree, only the processes it names as the substreams' owners are read.
TEST(AlsaCaptureHandles, ReadsOnlyTheOwnersTheKernelNamesWhileItCan) {
    sentrel::test::TempDir dev;
    for (const char* node : {"pcmC0D0c", "pcmC1D12c", "pcmC0D0p"})
        sentrel::test::writeFile(dev / "snd" / node, "");
    const std::string snd = (dev / "snd").string();
    int node = ::open((snd + "/pcmC0D0c").c_str(), O_RDONLY);
    sentrel::test::HolderProcess owner({node});
    sentrel::test::HolderProcess given({node});  // the descriptor handed on by its opener
    ::close(node);
    pid_t gone = 0;
    {
        sentrel::test::HolderProcess ended({});
        gone = ended.pid();
    }
    const std::string running = "state: RUNNING\nowner_pid   : ";
    const struct {
        const char* name;
        std::string card0;  // status of card0's substream; card1's is closed
        bool tree;
        std::multiset<pid_t> found;
    } cases[] = {
        {"owner named", running + std::to_string(owner.pid()) + "\n", true, {owner.pid()}},
        {"all closed: nobody walked", "closed\n", true, {}},
        {"owner gone: everyone walked",
         running + std::to_string(gone) + "\n",
         true,
         {owner.pid(), given.pid()}},
        {"no owner line: everyone walked", "state: RUNNING\n", true, {owner.pid(), given.pid()}},
        {"no tree: everyone walked", "", false, {owner.pid(), given.pid()}},
    };
    for (const auto& c : cases) {
        sentrel::test::TempDir asound;
        if (c.tree) {
            sentrel::test::writeFile(asound / "card0" / "pcm0c" / "sub0" / "status", c.card0);
            sentrel::test::writeFile(asound / "card1" / "pcm12c" / "sub0" / "status", "closed\n");
            sentrel::test::writeFile(asound / "card1" / "pcm12c" / "info", "card: 1\n");
        }
        std::multiset<pid_t> found;
        for (const auto& handle :
             platform::alsaCaptureHandles("/proc", snd, asound.path().string()))
            if (handle.pid == owner.pid() || handle.pid == given.pid()) found.insert(handle.pid);
        EXPECT_EQ(found, c.found) << c.name;
    }
    // No capture node at all: nothing to find, nothing read.
    sentrel::test::TempDir empty;
    EXPECT_TRUE(platform::alsaCaptureHandles("/proc", (empty / "snd").string(), "").empty());
}

}  // namespace
