// The monitor on the real media layer (fixture nodes, real inotify, the real watcher thread,
// and for the sound-server cases a real PipeWire graph) with a service double that answers at
// once:
//  - the time from a camera node being opened, a capture substream turning RUNNING, or a
//    capture stream starting in the graph, to the activation handler running (its status
//    update reaching the service), as median and 90th percentile;
//  - the agent's CPU time per minute while both devices are idle.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#pragma GCC diagnostic pop

#include "LoginItem/AVMonitor.h"
#include "tests/support/MainLoopThread.h"
#include "tests/support/MediaFixtureTree.h"
#include "tests/support/ServiceDouble.h"
#include "tests/support/SoundServer.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using sentrel::test::MediaFixtureTree;
using sentrel::test::SoundServer;

// The sound server's source that stands for the fixture's card 0 (as PipeWire's ALSA source
// for a real card does), for the cases where the server holds the card open.
constexpr const char* kCardSource = "sentrel_bench_card0";

struct Agent {
    sentrel::test::TempDir dir;
    MediaFixtureTree tree{dir.path()};
    sentrel::test::MainLoopThread mainLoop;
    std::shared_ptr<sentrel::test::ServiceDouble> service = sentrel::test::ServiceDouble::create();
    std::shared_ptr<sentrel::AVMonitor> monitor;

    explicit Agent(const SoundServer* server = nullptr) {
        sentrel::AVMonitor::Settings settings;
        settings.homeFolder = dir.path();
        auto media = tree.settings;
        if (server) media.soundServerRuntime = server->runtimeDir();
        monitor = sentrel::AVMonitor::create(std::shared_ptr<platform::media::MediaSystem>(
                                                 platform::media::makeLinuxMediaSystem(media)),
                                             service->factory(), settings);
        mainLoop.sync([this] { monitor->monitor(); });
    }
    ~Agent() {
        monitor->waitForHandlers();
        monitor.reset();
        mainLoop.drain();
    }
    std::size_t calls() const { return service->calls().size(); }
    bool waitForCall(const std::string& call, std::size_t after) {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!service->waitForCalls(after + 1, 5s)) return false;
            auto all = service->calls();
            for (std::size_t i = after; i < all.size(); ++i)
                if (all[i] == call) return true;
            after = all.size();
        }
        return false;
    }
};

// A capture stream of our own in the sound server's graph, connected inactive so that
// starting it is one step whose moment we know.
class CaptureStream {
  public:
    CaptureStream(const SoundServer& server, const char* target) {
        pw_init(nullptr, nullptr);
        ::setenv("PIPEWIRE_RUNTIME_DIR", server.runtimeDir().c_str(), 1);
        loop_ = pw_thread_loop_new("bench-capture", nullptr);
        pw_thread_loop_start(loop_);
        pw_thread_loop_lock(loop_);
        events_.version = PW_VERSION_STREAM_EVENTS;
        events_.process = [](void* data) {
            auto* stream = static_cast<CaptureStream*>(data)->stream_;
            if (pw_buffer* buffer = pw_stream_dequeue_buffer(stream))
                pw_stream_queue_buffer(stream, buffer);
        };
        stream_ = pw_stream_new_simple(
            pw_thread_loop_get_loop(loop_), "bench-capture",
            pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                              PW_KEY_MEDIA_ROLE, "Music", PW_KEY_TARGET_OBJECT, target, nullptr),
            &events_, this);
        std::uint8_t buffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = 48000;
        info.channels = 2;
        const spa_pod* params[1] = {
            spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        ok_ = stream_ && pw_stream_connect(
                             stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
                             pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT |
                                             PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_INACTIVE),
                             params, 1) == 0;
        pw_thread_loop_unlock(loop_);
    }
    ~CaptureStream() {
        pw_thread_loop_lock(loop_);
        if (stream_) pw_stream_destroy(stream_);
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
        pw_thread_loop_destroy(loop_);
    }
    bool ok() const { return ok_; }
    void setActive(bool active) {
        pw_thread_loop_lock(loop_);
        pw_stream_set_active(stream_, active);
        pw_thread_loop_unlock(loop_);
    }

  private:
    pw_thread_loop* loop_ = nullptr;
    pw_stream* stream_ = nullptr;
    pw_stream_events events_{};
    bool ok_ = false;
};

double milliseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Median and 90th percentile of the samples, as counters beside the mean.
void reportSpread(benchmark::State& state, std::vector<double> samples) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
        return samples[std::min(samples.size() - 1, std::size_t(q * double(samples.size())))];
    };
    state.counters["median_ms"] = at(0.5);
    state.counters["p90_ms"] = at(0.9);
    state.counters["max_ms"] = samples.back();
}

// Spreads the start of each iteration over 100 ms (the running substream's poll period, five
// of the held node's), so a poll's phase is not the same in every round (a fixed start just
// after each poll measured only the worst case).
void spreadStart(int iteration) {
    std::this_thread::sleep_for(std::chrono::milliseconds((iteration * 37) % 100));
}

void BM_CameraOpenToHandler(benchmark::State& state) {
    Agent agent;
    std::vector<double> samples;
    for (auto _ : state) {
        std::size_t before = agent.calls();
        auto began = std::chrono::steady_clock::now();
        int fd = ::open(agent.tree.cameraNode.c_str(), O_RDONLY);
        if (!agent.waitForCall("updateVideoStatus 1", before)) {
            state.SkipWithError("the handler did not run");
            break;
        }
        auto took = std::chrono::steady_clock::now() - began;
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        samples.push_back(milliseconds(took));
        before = agent.calls();
        ::close(fd);
        agent.waitForCall("updateVideoStatus 0", before);
        agent.monitor->waitForHandlers();
    }
    reportSpread(state, samples);
}
BENCHMARK(BM_CameraOpenToHandler)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// A private sound server with a source that stands for the fixture's card; null (and the
// benchmark skipped) when none can be had.
std::unique_ptr<SoundServer> serverForTheCard(benchmark::State& state) {
    auto server = std::make_unique<SoundServer>();
    if (server->running() &&
        server->run({"/usr/bin/pactl", "load-module", "module-null-sink",
                     std::string("sink_name=") + kCardSource, "media.class=Audio/Source/Virtual",
                     "api.alsa.card=0"}) == 0)
        return server;
    state.SkipWithError("no sound server");
    for (auto _ : state) {
    }
    return nullptr;
}

// range(0):
//  1: no sound server; the stream starts right after its node was opened (the usual case);
//  0: no sound server; the node has long been held open and the stream starts later (the
//     steady status poll finds it);
//  2: a sound server holds the node open for long and a capture stream starts on its source
//     for the card (the graph's node state says so).
void BM_MicrophoneRunningToHandler(benchmark::State& state) {
    const int mode = int(state.range(0));
    std::unique_ptr<SoundServer> server;
    if (mode == 2 && !(server = serverForTheCard(state))) return;
    Agent agent(server.get());
    std::unique_ptr<CaptureStream> stream;
    if (server) {
        stream = std::make_unique<CaptureStream>(*server, kCardSource);
        std::this_thread::sleep_for(300ms);  // linked, still inactive
    }
    const bool fresh = mode == 1;
    int held = fresh ? -1 : ::open(agent.tree.micNode.c_str(), O_RDONLY);
    if (!fresh) {
        MediaFixtureTree::writeAtomically(agent.tree.micStatus, "state: PREPARED\n");
        std::this_thread::sleep_for(1200ms);  // past the burst after the open
    }
    std::vector<double> samples;
    int iteration = 0;
    for (auto _ : state) {
        if (!fresh) spreadStart(iteration);
        ++iteration;
        std::size_t before = agent.calls();
        int fd = fresh ? ::open(agent.tree.micNode.c_str(), O_RDONLY) : -1;
        auto began = std::chrono::steady_clock::now();
        if (stream)
            stream->setActive(true);
        else
            MediaFixtureTree::writeAtomically(agent.tree.micStatus, "state: RUNNING\n");
        if (!agent.waitForCall("updateAudioStatus 1", before)) {
            state.SkipWithError("the handler did not run");
            break;
        }
        auto took = std::chrono::steady_clock::now() - began;
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        samples.push_back(milliseconds(took));
        before = agent.calls();
        if (stream)
            stream->setActive(false);
        else
            MediaFixtureTree::writeAtomically(agent.tree.micStatus,
                                              fresh ? "closed\n" : "state: PREPARED\n");
        if (fd >= 0) ::close(fd);
        agent.waitForCall("updateAudioStatus 0", before);
        agent.monitor->waitForHandlers();
    }
    reportSpread(state, samples);
    stream.reset();
    if (held >= 0) ::close(held);
}
BENCHMARK(BM_MicrophoneRunningToHandler)
    ->Arg(1)
    ->Arg(0)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

double processCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// range(0) = 0: every capture node closed; 1: the microphone's node held open with its stream
// stopped, no sound server (the steady status poll runs); 2: the same with a sound server
// whose graph stands for the card (no poll, the graph's events only).
void BM_IdleCpuPerMinute(benchmark::State& state) {
    std::unique_ptr<SoundServer> server;
    if (state.range(0) == 2 && !(server = serverForTheCard(state))) return;
    Agent agent(server.get());
    int held = -1;
    if (state.range(0) >= 1) {
        held = ::open(agent.tree.micNode.c_str(), O_RDONLY);
        MediaFixtureTree::writeAtomically(agent.tree.micStatus, "state: PREPARED\n");
        std::this_thread::sleep_for(1200ms);
    }
    const auto window = std::chrono::seconds(state.range(1));
    double cpu = 0;
    for (auto _ : state) {
        double before = processCpuSeconds();
        std::this_thread::sleep_for(window);
        cpu = processCpuSeconds() - before;
    }
    double perMinute = cpu * 60.0 / double(window.count());
    state.counters["cpu_ms_per_minute"] = perMinute * 1000.0;
    state.counters["core_percent"] = perMinute / 60.0 * 100.0;
    if (held >= 0) ::close(held);
}
BENCHMARK(BM_IdleCpuPerMinute)
    ->Args({0, 10})
    ->Args({1, 10})
    ->Args({2, 10})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
