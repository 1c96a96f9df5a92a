#pragma once
// The threads of this process by name, as the kernel reports them.

#include <filesystem>
#include <fstream>
#include <string>

namespace sentrel::test {

// How many of this process's threads are named `name` now.
inline int threadsNamed(const std::string& name) {
    int count = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++count;
    }
    return count;
}

}  // namespace sentrel::test
