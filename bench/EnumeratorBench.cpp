// The port listing parse and the registry walk at sizes well past a busy desktop.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/Processes.h"
#include "Platform/Registry.h"
#include "SentrelXPC/EnumeratorProfile.h"
#include "SentrelXPC/MachSenders.h"
#include "SentrelXPC/UserClients.h"
#include "Shared/ProcessQueries.h"

namespace {

// lines lines naming `processes` distinct ids, round robin.
std::string makeListing(int lines, const std::vector<pid_t>& ids) {
    std::string text;
    // ids must not be empty, since the index is taken modulo its size. With ids 7 and 8, three
    // lines name 7, 8 and 7.
    for (int i = 0; i < lines; ++i)
        text += "unix-socket  ino:" + std::to_string(100000 + i) + "  (" +
                std::to_string(ids[i % ids.size()]) + ") some-process-name\n";
    return text;
}

// The first argument is the number of lines, the second the number of distinct processes they
// name.
void BM_ParseMachSenders(benchmark::State& state) {
    std::vector<pid_t> ids;
    std::unordered_map<pid_t, std::string> paths;
    for (pid_t pid = 1000; pid < 1000 + state.range(1); ++pid) {
        ids.push_back(pid);
        paths[pid] = "/usr/bin/app" + std::to_string(pid);
    }
    // Built before the timed loop, so only the parse and its path lookups are measured.
    const std::string listing = makeListing(static_cast<int>(state.range(0)), ids);
    const std::vector<std::string> ignored = sentrel::linuxProfile().ignoredProcs;
    // Answers from memory, which keeps /proc out of the timing. Each id in the listing has an
    // entry in paths.
    auto pathOf = [&](pid_t pid) -> std::optional<std::string> {
        const auto found = paths.find(pid);
        if (found == paths.end()) return std::nullopt;
        return found->second;
    };
    for (auto _ : state)
        benchmark::DoNotOptimize(sentrel::parseMachSenders(listing, 1, pathOf, ignored));
    // Counts one item per listing line, so the reported rate is lines per second.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// The same 10000 lines name each process 100 times in the first run and 10 times in the second.
BENCHMARK(BM_ParseMachSenders)->Args({10000, 100})->Args({10000, 1000});

// The same with real /proc path lookups of the processes running now.
void BM_ParseMachSendersLiveProcesses(benchmark::State& state) {
    std::vector<pid_t> ids = platform::proc::listProcesses();
    // Keeps makeListing from dividing by zero when no process could be listed.
    if (ids.empty()) ids.push_back(getpid());
    const std::string listing = makeListing(10000, ids);
    const std::vector<std::string> ignored = sentrel::linuxProfile().ignoredProcs;
    // The ids are a snapshot taken once, so a process may have ended by the time its path is
    // looked up.
    auto pathOf = [](pid_t pid) { return sentrel::getProcessPath(pid); };
    for (auto _ : state)
        benchmark::DoNotOptimize(sentrel::parseMachSenders(listing, 1, pathOf, ignored));
    state.counters["processes"] = static_cast<double>(ids.size());
}
BENCHMARK(BM_ParseMachSendersLiveProcesses)->Unit(benchmark::kMillisecond);

// A registry held in memory: one root with its children directly below it, so the walk is timed
// without a real source behind it.
class FlatRegistry : public platform::Registry {
  public:
    explicit FlatRegistry(int children) {
        // The ids repeat after 500 children: 100 children have 100 distinct ids, while 10000
        // children share 500 ids, 20 entries each.
        for (int i = 0; i < children; ++i)
            texts_.push_back("pid " + std::to_string(1000 + i % 500) + ", some-process");
    }
    platform::RegistryHandle rootDomain() override { return 1; }
    std::optional<std::vector<platform::RegistryHandle>> children(
        platform::RegistryHandle) override {
        std::vector<platform::RegistryHandle> handles(texts_.size());
        // Handle 1 is the root, so child 0 gets handle 2; creatorText takes the 2 off again and
        // must only be given handles from here.
        for (std::size_t i = 0; i < handles.size(); ++i) handles[i] = i + 2;
        return handles;
    }
    std::optional<std::string> creatorText(platform::RegistryHandle child) override {
        return texts_[child - 2];
    }
    // Handles are plain numbers that own nothing.
    void release(platform::RegistryHandle) override {}

  private:
    std::vector<std::string> texts_;
};

void BM_UserClientWalk(benchmark::State& state) {
    FlatRegistry registry(static_cast<int>(state.range(0)));
    // The registry is built once outside the loop, and the walk leaves it unchanged, so each pass
    // does the same work.
    for (auto _ : state) benchmark::DoNotOptimize(sentrel::enumDomainUserClients(registry));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UserClientWalk)->Arg(100)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
