#pragma once
// What the kernel says of a test's child process in /proc/<pid>/status.

#include <sys/types.h>

#include <string>

namespace sentrel::test {

// The line that starts with the key ("Uid:", "VmRSS:", ...), tabs and all; empty when there is
// none or the process is gone.
std::string procStatusLine(pid_t pid, const std::string& key);

}  // namespace sentrel::test
