#pragma once
// Stateless questions about processes, bundles, the console user and versions.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Bundle.h"

namespace sentrel {

// Name and path of a process whose executable cannot be found.
inline constexpr const char* kUnknownName = "<unknown>";
// Follows the kernel's name of a process whose executable link could not be read.
inline constexpr const char* kUnverifiedSuffix = " (unverified)";

// The executable's path, read from the executable link only; none when it cannot be read.
std::optional<std::string> getProcessPath(pid_t pid);
// The bundle's name, else the name the program was started by when that leads to the same
// file (a link such as "arecord" to aplay), else the executable's file name. Without a path:
// the kernel's name followed by " (unverified)", or "<unknown>" for a process that is gone.
std::string getProcessName(pid_t pid);
// First process with that display name whose effective user is uid; -1 when none.
pid_t getProcessID(const std::string& name, uid_t uid);
// First process whose executable path equals the argument; 0 when none.
pid_t findProcess(const std::string& path);
bool isProcessAlive(pid_t pid);
std::optional<platform::Bundle> findAppBundle(const std::string& path);

// {"user", "uid", "gid"}: "user" absent when nobody is at the console; "uid" and "gid"
// present whenever the session store could be read.
struct ConsoleUserRecord {
    std::optional<std::string> user;
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> gid;
};
ConsoleUserRecord loggedinUser();

struct OSVersionRecord {
    int majorVersion = 0;
    int minorVersion = 0;
};
std::optional<OSVersionRecord> getOSVersion();
// The system's version in its full text form, for reports.
std::string operatingSystemVersionString();
// "CFBundleVersion" of the running program's bundle.
std::optional<std::string> getAppVersion();

}  // namespace sentrel
