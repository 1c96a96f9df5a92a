// Stands in for the agent in installer tests: records each run (its argument, or "start")
// with its effective uid in the file named by SENTREL_FIXTURE_AGENT_LOG, and a start stays
// running until killed, as the agent does.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    std::string line = argc > 1 ? argv[1] : "start";
    line += " uid=" + std::to_string(::geteuid()) + "\n";
    if (const char* log = std::getenv("SENTREL_FIXTURE_AGENT_LOG")) {
        int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)!::write(fd, line.data(), line.size());
            ::close(fd);
        }
    }
    if (argc == 1) {
        for (int i = 0; i < 120; ++i) ::sleep(1);
    }
    return 0;
}
