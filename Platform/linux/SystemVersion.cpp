/*
 * Reads the kernel's name and version through uname() and takes the major and minor numbers from
 * the start of the release text; a release that does not begin with two numbers joined by a dot
 * gives nullopt.
 */
#include "Platform/SystemVersion.h"

#include <sys/utsname.h>

#include <cctype>
#include <climits>

namespace platform {

namespace {

// Reads a run of decimal digits at pos; nullopt when there is none or it does not fit an int.
std::optional<int> readNumber(const std::string& text, std::size_t& pos) {
    std::size_t start = pos;
    long value = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
        value = value * 10 + (text[pos] - '0');
        // Checked after each digit, so with a 64-bit long the next multiplication starts from at
        // most INT_MAX and cannot overflow.
        if (value > INT_MAX) return std::nullopt;
        ++pos;
    }
    if (pos == start) return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace

// "6.8.0-45-generic" gives 6 and 8, and what follows them is not parsed; "6" and "6.x" give
// nullopt.
std::optional<SystemVersion> parseKernelRelease(const std::string& release) {
    std::size_t pos = 0;
    auto major = readNumber(release, pos);
    if (!major || pos >= release.size() || release[pos] != '.') return std::nullopt;
    ++pos;
    auto minor = readNumber(release, pos);
    if (!minor) return std::nullopt;
    return SystemVersion{*major, *minor, release};
}

std::optional<SystemVersion> systemVersion() {
    struct utsname names {};
    if (::uname(&names) != 0) return std::nullopt;
    auto version = parseKernelRelease(names.release);
    if (!version) return std::nullopt;
    version->text = std::string(names.sysname) + " " + names.release + " " + names.version;
    return version;
}

}  // namespace platform
