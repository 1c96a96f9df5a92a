// sentrel-portlister -p <pid> [-p <pid> ...]: one line per kernel object that the process shares
// with another process, the other process's id in the line's first parentheses. Asked about
// several processes, it walks the process table once and prints one section per process, each
// headed "target <pid>".
//
// --holds: each section's second line is "holds <keys>", every shareable object the target
// holds, so that a caller can tell whether they changed since an earlier run.
// --only <pid>,<pid>,...: walks only those processes besides the targets.
// --iterators <files>,<maps>: walks the other processes through the two kernel iterator links
// open as those descriptors (as --make-iterators made them), and through /proc, saying why on
// standard error, where they cannot answer.
// --make-iterators <fd>: makes the two links and sends them over the Unix socket <fd>; nothing
// else is done (see IteratorMaking.h).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "SentrelXPC/tools/ProcFiles.h"
#include "SentrelXPC/tools/SharedObjects.h"
#include "SentrelXPC/tools/UnixSocketPeers.h"
#include "SentrelXPC/tools/iterators/IteratorMaking.h"

namespace {

// The service asks about two daemons at most; the bound keeps a caller from making one run
// walk the process table for an unbounded list.
constexpr std::size_t kMaxTargets = 8;
// Far more processes than a machine runs; the list is the caller's, bounded all the same.
constexpr std::size_t kMaxOnly = 1 << 22;

int usage() {
    std::fprintf(stderr,
                 "usage: sentrel-portlister -p <pid> [-p <pid> ...] (at most %zu) [--holds] "
                 "[--only <pid>,<pid>,...] [--iterators <fd>,<fd>]\n"
                 "       sentrel-portlister --make-iterators <fd>\n",
                 kMaxTargets);
    return 64;
}

// "1,2,3"; an empty list is allowed (walk nobody but the targets).
std::optional<std::vector<pid_t>> parsePidList(std::string_view text) {
    std::vector<pid_t> pids;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const auto pid = sentrel::signals::parsePid(text.substr(0, comma));
        if (!pid || pids.size() == kMaxOnly) return std::nullopt;
        pids.push_back(*pid);
        text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
    }
    return pids;
}

// "<files>,<maps>": two descriptor numbers.
std::optional<sentrel::signals::IteratorLinks> parseLinks(std::string_view text) {
    const std::size_t comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    const auto files = sentrel::signals::parsePid(text.substr(0, comma));
    const auto mappings = sentrel::signals::parsePid(text.substr(comma + 1));
    if (!files || !mappings || *files == *mappings) return std::nullopt;
    return sentrel::signals::IteratorLinks{*files, *mappings};
}

}  // namespace

int main(int argc, char** argv) {
    using namespace sentrel::signals;
    std::vector<pid_t> targets;
    int asked = 0;
    bool holds = false;
    ListOptions options;
    if (argc == 3 && std::strcmp(argv[1], "--make-iterators") == 0) {
        const auto fd = parsePid(argv[2]);
        return fd ? makeIterators(*fd) : usage();
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--holds") == 0) {
            holds = true;
            continue;
        }
        if (i + 1 == argc) return usage();
        if (std::strcmp(argv[i], "--only") == 0) {
            options.only = parsePidList(argv[++i]);
            if (!options.only) return usage();
            continue;
        }
        if (std::strcmp(argv[i], "--iterators") == 0) {
            options.iterators = parseLinks(argv[++i]);
            if (!options.iterators) return usage();
            continue;
        }
        std::optional<pid_t> pid;
        if (std::strcmp(argv[i], "-p") == 0) pid = parsePid(argv[++i]);
        if (!pid) return usage();
        ++asked;
        if (std::find(targets.begin(), targets.end(), *pid) == targets.end())
            targets.push_back(*pid);
    }
    if (targets.empty() || targets.size() > kMaxTargets) return usage();
    const bool sections = asked > 1 || holds || options.only;

    auto peers = unixSocketPeers();
    if (!peers) {
        std::fprintf(stderr,
                     "sentrel-portlister: cannot read the Unix socket table (sock_diag): %s; "
                     "socket peers are left out\n",
                     std::strerror(errno));
        peers.emplace();
    }
    options.onProcWalk = [](const std::string& why) {
        std::fprintf(stderr,
                     "sentrel-portlister: the kernel iterators are not used (%s); "
                     "walking /proc\n",
                     why.c_str());
    };
    std::vector<Holdings> holdings;
    auto shared = listSharedObjects(targets, *peers, options, holds ? &holdings : nullptr);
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
        if (holds) out += "holds " + holdings[t] + "\n";
        for (const SharedObject& entry : *shared[t]) {
            out += formatLine(entry);
            out += '\n';
        }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? status : 1;
}
