// The monitor on the real media layer (fixture nodes, real inotify, the real watcher thread)
// with a service double that answers at once:
//  - the time from a camera node being opened, or a capture substream turning RUNNING, to the
//    activation handler running (its status update reaching the service);
//  - the agent's CPU time per minute while both devices are idle.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "LoginItem/AVMonitor.h"
#include "tests/support/MainLoopThread.h"
#include "tests/support/MediaFixtureTree.h"
#include "tests/support/ServiceDouble.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using sentrel::test::writeFile;

struct Agent {
    sentrel::test::TempDir dir;
    sentrel::test::MediaFixtureTree tree{dir.path()};
    sentrel::test::MainLoopThread mainLoop;
    std::shared_ptr<sentrel::test::ServiceDouble> service = sentrel::test::ServiceDouble::create();
    std::shared_ptr<sentrel::AVMonitor> monitor;

    Agent() {
        sentrel::AVMonitor::Settings settings;
        settings.homeFolder = dir.path();
        monitor =
            sentrel::AVMonitor::create(std::shared_ptr<platform::media::MediaSystem>(
                                           platform::media::makeLinuxMediaSystem(tree.settings)),
                                       service->factory(), settings);
        mainLoop.sync([this] { monitor->monitor(); });
    }
    ~Agent() {
        { std::lock_guard lock(monitor->lock()); }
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

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void BM_CameraOpenToHandler(benchmark::State& state) {
    Agent agent;
    for (auto _ : state) {
        std::size_t before = agent.calls();
        auto began = std::chrono::steady_clock::now();
        int fd = ::open(agent.tree.cameraNode.c_str(), O_RDONLY);
        if (!agent.waitForCall("updateVideoStatus 1", before)) {
            state.SkipWithError("the handler did not run");
            break;
        }
        state.SetIterationTime(seconds(std::chrono::steady_clock::now() - began));
        before = agent.calls();
        ::close(fd);
        agent.waitForCall("updateVideoStatus 0", before);
        { std::lock_guard lock(agent.monitor->lock()); }
    }
}
BENCHMARK(BM_CameraOpenToHandler)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// range(0) = 1: the stream starts right after its node was opened (the usual case);
// 0: the node has long been held open by a sound server and the stream starts later.
void BM_MicrophoneRunningToHandler(benchmark::State& state) {
    Agent agent;
    bool fresh = state.range(0) == 1;
    int held = fresh ? -1 : ::open(agent.tree.micNode.c_str(), O_RDONLY);
    if (!fresh) {
        writeFile(agent.tree.micStatus, "state: PREPARED\n");
        std::this_thread::sleep_for(1200ms);  // past the burst after the open
    }
    for (auto _ : state) {
        std::size_t before = agent.calls();
        int fd = fresh ? ::open(agent.tree.micNode.c_str(), O_RDONLY) : -1;
        auto began = std::chrono::steady_clock::now();
        writeFile(agent.tree.micStatus, "state: RUNNING\n");
        if (!agent.waitForCall("updateAudioStatus 1", before)) {
            state.SkipWithError("the handler did not run");
            break;
        }
        state.SetIterationTime(seconds(std::chrono::steady_clock::now() - began));
        before = agent.calls();
        writeFile(agent.tree.micStatus, fresh ? "closed\n" : "state: PREPARED\n");
        if (fd >= 0) ::close(fd);
        agent.waitForCall("updateAudioStatus 0", before);
        { std::lock_guard lock(agent.monitor->lock()); }
        if (!fresh)
            std::this_thread::sleep_for(std::chrono::milliseconds(37 * (state.iterations() % 3)));
    }
    if (held >= 0) ::close(held);
}
BENCHMARK(BM_MicrophoneRunningToHandler)
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

double processCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// range(0) = 0: every capture node closed; 1: the microphone's node held open by a sound
// server with its stream stopped (the steady status poll runs).
void BM_IdleCpuPerMinute(benchmark::State& state) {
    Agent agent;
    int held = -1;
    if (state.range(0) == 1) {
        held = ::open(agent.tree.micNode.c_str(), O_RDONLY);
        writeFile(agent.tree.micStatus, "state: PREPARED\n");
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
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
