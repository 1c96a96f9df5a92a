// One camera query of the real Enumerator (real port lister, real /proc) as the number of
// processes on the machine grows: N sleeping processes are added, and the query is asked as
// the polling thread asks it (no fallback, nothing to sample), so what is timed is the
// listing, its parse and the baseline comparison.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "Platform/Processes.h"
#include "SentrelXPC/Enumerator.h"
#include "SentrelXPC/EnumeratorProfile.h"

namespace {

// A sleeping process that shares nothing with anyone but `keep`: its standard streams on
// /dev/null, every other descriptor closed. It runs sleep(1), so that this program stays the
// only process with its executable (the daemon is found by its path).
pid_t spawnSleeper(int keep = -1) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != keep) close(fd);
    if (keep >= 0) fcntl(keep, F_SETFD, 0);
    execl("/bin/sleep", "sleep", "infinity", static_cast<char*>(nullptr));
    _exit(127);
}

class Sleepers {
  public:
    void resize(std::size_t count) {
        while (pids_.size() > count) {
            kill(pids_.back(), SIGKILL);
            waitpid(pids_.back(), nullptr, 0);
            pids_.pop_back();
        }
        while (pids_.size() < count) pids_.push_back(spawnSleeper());
    }
    ~Sleepers() { resize(0); }

  private:
    std::vector<pid_t> pids_;
};

// The stand-in daemon is this process; ten clients hold a socket connection with it. It maps a
// memfd of its own, as a media server does its buffers, so every process's mappings are read.
struct Daemon {
    Daemon() {
        const int memfd = memfd_create("bench-buffer", MFD_CLOEXEC);
        if (memfd >= 0 && ftruncate(memfd, 4096) == 0)
            buffer = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
        if (memfd >= 0) close(memfd);
        for (int i = 0; i < 10; ++i) {
            int pair[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) continue;
            clients.push_back(spawnSleeper(pair[1]));
            close(pair[1]);
            ends.push_back(pair[0]);
        }
    }
    ~Daemon() {
        for (pid_t pid : clients) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (int fd : ends) close(fd);
    }
    std::vector<pid_t> clients;
    std::vector<int> ends;
    void* buffer = nullptr;
};

sentrel::Enumerator makeEnumerator() {
    sentrel::EnumeratorConfig config;
    config.profile = sentrel::linuxProfile();
    config.profile.cameraAssistantPaths = {std::filesystem::read_symlink("/proc/self/exe")};
    config.portListerPath = SENTREL_BENCH_PORTLISTER;
    config.system = sentrel::supportLibrarySystem();
    config.system.log = [](int, const std::string&) {};
    return sentrel::Enumerator(std::move(config));
}

void BM_EnumeratorVideoQuery(benchmark::State& state) {
    static Daemon daemon;
    static Sleepers sleepers;
    sleepers.resize(static_cast<std::size_t>(state.range(0)));
    sentrel::Enumerator enumerator = makeEnumerator();
    enumerator.pass();
    for (auto _ : state) benchmark::DoNotOptimize(enumerator.enumVideoProcs(true));
    state.counters["processes"] = static_cast<double>(platform::proc::listProcesses().size());
}
BENCHMARK(BM_EnumeratorVideoQuery)
    ->Arg(300)
    ->Arg(1000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
