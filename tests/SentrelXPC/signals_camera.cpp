// The camera query of the real enumerator with a real PipeWire server: a consumer that gets
// its frames through shared memory is a candidate by its new shared objects with the media
// server and confirmed by the graph, not by a mapping of a capture node.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "SentrelXPC/Enumerator.h"
#include "SentrelXPC/EnumeratorProfile.h"
#include "tests/support/SoundServer.h"

namespace {

using sentrel::test::SoundServer;
using namespace std::chrono_literals;

constexpr const char* kCamera = "sentrel_query_camera";

TEST(CameraQuery, AConsumerOfACameraStreamIsConfirmedByTheGraph) {
    SoundServer server;
    SENTREL_REQUIRE_SOUND_SERVER(server);
    const pid_t camera = server.start(
        {"/usr/bin/gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "!",
         "video/x-raw,width=64,height=48", "!", "pipewiresink", "mode=provide",
         std::string("stream-properties=p,media.class=Video/Source,media.role=Camera,node.name=") +
             kCamera});
    std::this_thread::sleep_for(1500ms);

    sentrel::EnumeratorConfig config;
    config.profile = sentrel::linuxProfile();
    config.portListerPath = SENTREL_PORTLISTER_PATH;
    config.samplerPath = SENTREL_SAMPLER_PATH;
    config.system = sentrel::supportLibrarySystem();
    config.system.findProcess = [&](const std::string& path) {
        return path == "/usr/bin/pipewire" ? server.mediaServer() : 0;
    };
    config.system.isDaemonProcess = [&](pid_t pid, const std::string& path) {
        return path == "/usr/bin/pipewire" && pid == server.mediaServer();
    };
    config.system.frontmostApplication = [] { return 0; };
    // The sampler asks this test's media server, as the end-to-end service does.
    auto run = config.system.runTool;
    const std::string runtime = server.runtimeDir().string();
    config.system.runTool = [run, runtime](const std::string& path,
                                           const std::vector<std::string>& args, std::size_t cap) {
        std::vector<std::string> withRuntime = args;
        if (path == SENTREL_SAMPLER_PATH)
            withRuntime.insert(withRuntime.end(), {"--media-runtime", runtime});
        return run(path, withRuntime, cap);
    };
    sentrel::Enumerator enumerator(std::move(config));
    enumerator.updateVideoStatus(false);  // the idle baseline, the camera source already in it

    const pid_t consumer = server.start({"/usr/bin/gst-launch-1.0", "-q", "pipewiresrc",
                                         std::string("target-object=") + kCamera, "!",
                                         "video/x-raw", "!", "fakesink"});
    std::this_thread::sleep_for(1500ms);  // linked and streaming
    enumerator.updateVideoStatus(true);
    const sentrel::ProcessList named = enumerator.enumVideoProcs(false);
    SoundServer::stop(consumer);
    SoundServer::stop(camera);

    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(*named, std::vector<pid_t>{consumer});
}

}  // namespace
