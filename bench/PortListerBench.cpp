// The port lister's scan on a stand-in daemon that shares a socket, a pipe and a memfd with
// each of its clients, against the machine's real process table.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "SentrelXPC/tools/SharedObjects.h"
#include "SentrelXPC/tools/UnixSocketPeers.h"
#include "tests/support/HolderProcess.h"

namespace {

using sentrel::test::HolderProcess;

// Times a full listing of what a daemon shares with its clients, at 10, 100 and 500 clients. World
// makes a socket pair, a pipe and a memfd per client, hands one side to a single daemon holder and
// the other to that client's own holder, then closes its copies. The benchmark builds World before
// its loop, so setup stays out of the time, while the socket peer lookup and the listing are both
// inside it.
struct World {
    std::unique_ptr<HolderProcess> daemon;
    std::vector<std::unique_ptr<HolderProcess>> clients;

    explicit World(int count) {
        std::vector<int> daemonSide, all;
        std::vector<std::vector<int>> clientSide(count);
        for (int i = 0; i < count; ++i) {
            int pair[2], pipeFds[2];
            ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
            ::pipe(pipeFds);
            int memfd = ::memfd_create("bench", 0);
            ::ftruncate(memfd, 4096);
            daemonSide.insert(daemonSide.end(), {pair[0], pipeFds[0], memfd});
            clientSide[i] = {pair[1], pipeFds[1], memfd};
            all.insert(all.end(), {pair[0], pair[1], pipeFds[0], pipeFds[1], memfd});
        }
        daemon = std::make_unique<HolderProcess>(daemonSide);
        for (int i = 0; i < count; ++i) {
            int memfd = clientSide[i][2];
            clients.push_back(std::make_unique<HolderProcess>(clientSide[i], [memfd] {
                ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, memfd, 0);
            }));
        }
        // This must follow the last holder's start, since the holders are made from these numbers.
        // Left open, they would make the benchmark process one more sharer of the objects.
        for (int fd : all) ::close(fd);
    }
};

void BM_ListSharedObjects(benchmark::State& state) {
    World world(static_cast<int>(state.range(0)));
    std::size_t lines = 0;
    for (auto _ : state) {
        auto peers = sentrel::signals::unixSocketPeers();
        auto shared = sentrel::signals::listSharedObjects(world.daemon->pid(), *peers);
        // A listing that fails counts as zero lines.
        lines = shared ? shared->size() : 0;
        benchmark::DoNotOptimize(lines);
    }
    state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_ListSharedObjects)->Arg(10)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
