// sentrel-portlister -p <pid> [-p <pid> ...]: one line per kernel object that the process shares
// with another process, the other process's id in the line's first parentheses. Asked about
// several processes, it walks the process table once and prints one section per process, each
// headed "target <pid>".
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "SentrelXPC/tools/ProcFiles.h"
#include "SentrelXPC/tools/SharedObjects.h"
#include "SentrelXPC/tools/UnixSocketPeers.h"

namespace {

// The service asks about two daemons at most; the bound keeps a caller from making one run
// walk the process table for an unbounded list.
constexpr std::size_t kMaxTargets = 8;

int usage() {
    std::fprintf(stderr, "usage: sentrel-portlister -p <pid> [-p <pid> ...] (at most %zu)\n",
                 kMaxTargets);
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace sentrel::signals;
    std::vector<pid_t> targets;
    if (argc < 3 || argc % 2 == 0) return usage();
    for (int i = 1; i + 1 < argc; i += 2) {
        std::optional<pid_t> pid;
        if (std::strcmp(argv[i], "-p") == 0) pid = parsePid(argv[i + 1]);
        if (!pid) return usage();
        if (std::find(targets.begin(), targets.end(), *pid) == targets.end())
            targets.push_back(*pid);
    }
    if (targets.size() > kMaxTargets) return usage();
    const bool sections = argc > 3;

    auto peers = unixSocketPeers();
    if (!peers) {
        std::fprintf(stderr,
                     "sentrel-portlister: cannot read the Unix socket table (sock_diag): %s; "
                     "socket peers are left out\n",
                     std::strerror(errno));
        peers.emplace();
    }
    auto shared = listSharedObjects(targets, *peers);
    int status = 0;
    std::string out;
    for (std::size_t t = 0; t < targets.size(); ++t) {
        if (!shared[t]) {
            std::fprintf(stderr,
                         "sentrel-portlister: cannot read process %d (it has ended, or /proc "
                         "is not readable)\n",
                         targets[t]);
            status = 1;
            continue;
        }
        if (sections) out += "target " + std::to_string(targets[t]) + "\n";
        for (const SharedObject& entry : *shared[t]) {
            out += formatLine(entry);
            out += '\n';
        }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? status : 1;
}
