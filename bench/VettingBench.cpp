// One signature check of the agent's executable against the build's anchor: what the service
// spends on each client connection, before the mapping checks.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "Platform/Security.h"
#include "Shared/BuildSettings.h"

namespace {

void BM_ValidateAgentExecutable(benchmark::State& state) {
    const std::string requirement =
        platform::security::requirementText(sentrel::settings::kSignerName);
    const std::filesystem::path agent = SENTREL_AGENT_EXECUTABLE;
    for (auto _ : state) {
        auto status = platform::security::validateFile(agent, requirement, SENTREL_ANCHOR);
        if (status != platform::security::Status::Valid) {
            state.SkipWithError(platform::security::statusText(status));
            break;
        }
    }
    state.counters["MiB"] = static_cast<double>(std::filesystem::file_size(agent)) / (1 << 20);
}
BENCHMARK(BM_ValidateAgentExecutable)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
