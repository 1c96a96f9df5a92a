#pragma once
// Process facts from /proc.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::proc {

// The executable's path (/proc/<pid>/exe), without the kernel's " (deleted)" suffix.
std::optional<std::string> executablePath(pid_t pid);
// The first word of the process's argument area (/proc/<pid>/cmdline). The process chose it:
// never a path to trust.
std::optional<std::string> argumentZero(pid_t pid);
// The kernel's name of the process (/proc/<pid>/comm, at most 15 bytes), readable even where
// the executable link is not. The process can set it too.
std::optional<std::string> kernelName(pid_t pid);
// A variable of the environment the process started with (/proc/<pid>/environ).
std::optional<std::string> environmentValue(pid_t pid, std::string_view name);
// Device and inode of the running executable, through the executable link.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> executableIdentity(pid_t pid);
// The same, of the file a path names (links followed) when it is a regular file, or of the
// path taken from the process's working folder when it is relative.
std::optional<FileIdentity> fileIdentity(pid_t pid, const std::string& path);
// Every process id in /proc, in the order listed.
std::vector<pid_t> listProcesses();
// The effective user id: the second field of "Uid:" in /proc/<pid>/status.
std::optional<uid_t> effectiveUid(pid_t pid);
// The process tracing the one a /proc/<pid>/status text describes ("TracerPid:"; 0 for none);
// nullopt when the text holds no such line.
std::optional<pid_t> tracerInStatus(std::string_view statusText);
// Start time in clock ticks since boot (field 22 of /proc/<pid>/stat).
std::optional<std::uint64_t> startTime(pid_t pid);
// The parent's process id (field 4 of /proc/<pid>/stat).
std::optional<pid_t> parentProcess(pid_t pid);

}  // namespace platform::proc
