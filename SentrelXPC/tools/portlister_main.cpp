// sentrel-portlister -p <pid>: one line per kernel object that the process shares with another
// process, the other process's id in the line's first parentheses.
#include <cstdio>
#include <cstring>
#include <string>

#include "SentrelXPC/tools/ProcFiles.h"
#include "SentrelXPC/tools/SharedObjects.h"
#include "SentrelXPC/tools/UnixSocketPeers.h"

int main(int argc, char** argv) {
    using namespace sentrel::signals;
    std::optional<pid_t> pid;
    if (argc == 3 && std::strcmp(argv[1], "-p") == 0) pid = parsePid(argv[2]);
    if (!pid) {
        std::fprintf(stderr, "usage: sentrel-portlister -p <pid>\n");
        return 64;
    }
    auto peers = unixSocketPeers();
    if (!peers) {
        std::fprintf(stderr,
                     "sentrel-portlister: cannot read the Unix socket table (sock_diag): %s; "
                     "socket peers are left out\n",
                     std::strerror(errno));
        peers.emplace();
    }
    auto shared = listSharedObjects(*pid, *peers);
    if (!shared) {
        std::fprintf(stderr, "sentrel-portlister: cannot read process %d: %s\n", *pid,
                     std::strerror(errno));
        return 1;
    }
    std::string out;
    for (const SharedObject& entry : *shared) {
        out += formatLine(entry);
        out += '\n';
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
