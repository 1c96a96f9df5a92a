#pragma once
// The running system's version: the kernel release (uname).

#include <optional>
#include <string>

namespace platform {

struct SystemVersion {
    int major = 0;
    int minor = 0;
    std::string text;  // e.g. "Linux 6.1.0-18-amd64 #1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1"
};

std::optional<SystemVersion> systemVersion();
// Parses the leading "<major>.<minor>" of a kernel release text.
std::optional<SystemVersion> parseKernelRelease(const std::string& release);

}  // namespace platform
