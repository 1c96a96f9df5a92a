// One signature check of the agent's executable against the build's anchor, in this process
// and through the signature-check helper: what the service spends on each client connection,
// before the mapping checks.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <filesystem>

#include "Platform/SignatureCheck.h"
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

// As the service does it: the files opened here, the check in the helper.
void BM_ValidateAgentExecutableWithHelper(benchmark::State& state) {
    namespace security = platform::security;
    const std::string requirement = security::requirementText(sentrel::settings::kSignerName);
    const std::filesystem::path agent = SENTREL_AGENT_EXECUTABLE;
    for (auto _ : state) {
        platform::UniqueFd exe(::open(agent.c_str(), O_RDONLY | O_CLOEXEC));
        platform::UniqueFd signature;
        security::openSignatureFile(*security::signaturePath(agent), signature);
        platform::UniqueFd anchor = security::openAnchorFile(SENTREL_ANCHOR);
        auto status = security::checkSignatureWithHelper(SENTREL_SIGNCHECK_EXE, requirement,
                                                         exe.get(), signature.get(), anchor.get());
        if (status != security::Status::Valid) {
            state.SkipWithError(security::statusText(status));
            break;
        }
    }
}
BENCHMARK(BM_ValidateAgentExecutableWithHelper)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
