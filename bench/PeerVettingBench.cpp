// What the service spends on a running peer: the checks repeated before each request, a
// repeat connection's whole vetting (signature result and the files found sound kept), and a
// first one (signature checked by the helper). The peer is a running process given by --pid=N,
// normally the agent (bench/peer_vetting.sh starts it); run as root, as the service runs.
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Platform/AuditToken.h"
#include "Platform/Processes.h"
#include "Platform/Security.h"
#include "Shared/BuildSettings.h"

namespace {

namespace security = platform::security;

pid_t gPeer = 0;

const std::string& requirement() {
    static const std::string text = security::requirementText(sentrel::settings::kSignerName);
    return text;
}

platform::AuditToken peerToken() {
    platform::AuditToken token;
    token.pid = gPeer;
    token.pidfd = platform::SharedFd(static_cast<int>(::syscall(SYS_pidfd_open, gPeer, 0)));
    token.startTime = platform::proc::startTime(gPeer);
    return token;
}

void BM_ChecksBeforeEachRequest(benchmark::State& state) {
    const auto token = peerToken();
    // As the service has it: the image and the code mappings its vetting found.
    security::FileIdentity image;
    security::KnownMappings known;
    if (security::validateProcess(token, requirement(), SENTREL_ANCHOR, SENTREL_SIGNCHECK_EXE,
                                  security::kSignatureCheckLimit, nullptr, &image,
                                  &known) != security::Status::Valid) {
        state.SkipWithError("the peer does not pass vetting");
        return;
    }
    security::RunningPeerChecks checks(token, image, std::move(known));
    for (auto _ : state) {
        const auto status = checks.check();
        if (status != security::Status::Valid) {
            state.SkipWithError(security::statusText(status));
            break;
        }
    }
}
BENCHMARK(BM_ChecksBeforeEachRequest)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// As on kernels without the per-mapping query (before 6.11): the whole maps text.
void BM_ChecksBeforeEachRequestFromMapsText(benchmark::State& state) {
    security::detail::setMappingQueriesAllowed(false);
    BM_ChecksBeforeEachRequest(state);
    security::detail::setMappingQueriesAllowed(true);
}
BENCHMARK(BM_ChecksBeforeEachRequestFromMapsText)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void vet(benchmark::State& state, bool keepResults) {
    const auto token = peerToken();
    security::SignatureCache cache;
    security::MappedFileCache files;
    for (auto _ : state) {
        const auto status = security::validateProcess(
            token, requirement(), SENTREL_ANCHOR, SENTREL_SIGNCHECK_EXE,
            security::kSignatureCheckLimit, keepResults ? &cache : nullptr, nullptr, nullptr,
            keepResults ? &files : nullptr);
        if (status != security::Status::Valid) {
            state.SkipWithError(security::statusText(status));
            break;
        }
    }
}

void BM_RepeatConnectionVetting(benchmark::State& state) {
    vet(state, true);
}
BENCHMARK(BM_RepeatConnectionVetting)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_RepeatConnectionVettingFromMapsText(benchmark::State& state) {
    security::detail::setMappingQueriesAllowed(false);
    vet(state, true);
    security::detail::setMappingQueriesAllowed(true);
}
BENCHMARK(BM_RepeatConnectionVettingFromMapsText)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

void BM_FirstConnectionVetting(benchmark::State& state) {
    vet(state, false);
}
BENCHMARK(BM_FirstConnectionVetting)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--pid=", 6) == 0) gPeer = std::atoi(argv[i] + 6);
    }
    if (gPeer <= 0) {
        std::fprintf(stderr, "usage: bench_peer_vetting --pid=<running peer> [benchmark flags]\n");
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
