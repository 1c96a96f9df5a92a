#pragma once
// Process facts from /proc.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::proc {

// The executable's path (/proc/<pid>/exe), without the kernel's " (deleted)" suffix.
std::optional<std::string> executablePath(pid_t pid);
// The first word of the process's argument area (/proc/<pid>/cmdline), for processes whose
// executable link cannot be read.
std::optional<std::string> argumentZero(pid_t pid);
// Every process id in /proc, in the order listed.
std::vector<pid_t> listProcesses();
// The effective user id: the second field of "Uid:" in /proc/<pid>/status.
std::optional<uid_t> effectiveUid(pid_t pid);
// Start time in clock ticks since boot (field 22 of /proc/<pid>/stat).
std::optional<std::uint64_t> startTime(pid_t pid);
// The parent's process id (field 4 of /proc/<pid>/stat).
std::optional<pid_t> parentProcess(pid_t pid);

}  // namespace platform::proc
