/*
 * Scans a process's status file for the first line beginning with the key; a file that cannot be
 * opened simply yields no lines.
 */
#include "tests/support/ProcStatus.h"

#include <fstream>

namespace sentrel::test {

std::string procStatusLine(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key, 0) == 0) return line;
    return {};
}

}  // namespace sentrel::test
