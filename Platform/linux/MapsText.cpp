/*
 * Reads lines of a process's memory map by cutting views out of the caller's text, without
 * allocating. executableInMapsLine is the cheap first look at the permissions, and parseMapsLine
 * does the full split and checks every number.
 */
#include "Platform/linux/MapsText.h"

namespace platform::proc {

namespace {

// Accepts only a text made up wholly of digits, with hexadecimal letters in lower case. Twenty
// characters is the length of the largest 64-bit number in decimal. On failure out may hold a
// partial value.
bool number(std::string_view text, unsigned base, std::uint64_t& out) {
    out = 0;
    if (text.empty() || text.size() > 20) return false;
    for (char c : text) {
        const int digit = c >= '0' && c <= '9'                 ? c - '0'
                          : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                               : -1;
        // Tested before multiplying, so nothing wraps. In decimal, 1844674407370955161 may still
        // be followed by 5 but not by 6.
        if (digit < 0 || out > (~std::uint64_t{0} - static_cast<unsigned>(digit)) / base)
            return false;
        out = out * base + static_cast<std::uint64_t>(digit);
    }
    return true;
}

}  // namespace

bool parseMapsLine(std::string_view line, MapsLine& m) {
    // Cuts off the text up to the next space. Once the line runs out it yields empty fields, which
    // the checks below refuse.
    auto field = [&line]() {
        const std::size_t end = line.find(' ');
        const std::string_view value = line.substr(0, end);
        line = end == std::string_view::npos ? std::string_view() : line.substr(end + 1);
        return value;
    };
    // Fields of m are filled before the checks, so they mean something only when the result is
    // true.
    m.range = field();
    const std::string_view perms = field();
    const std::string_view offset = field(), device = field(), inode = field();
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    // Only the padding before the path is dropped; spaces within it belong to the name.
    m.path = line;
    m.executable = perms.size() >= 3 && perms[2] == 'x';
    m.shared = perms.size() >= 4 && perms[3] == 's';
    const std::size_t dash = m.range.find('-'), colon = device.find(':');
    // Must come before the arithmetic below: npos + 1 wraps to 0 and would read the whole field as
    // the second number.
    if (dash == std::string_view::npos || colon == std::string_view::npos) return false;
    std::uint64_t major = 0, minor = 0;
    if (!number(m.range.substr(0, dash), 16, m.start) ||
        !number(m.range.substr(dash + 1), 16, m.end) || m.end <= m.start ||
        !number(offset, 16, m.offset) || !number(device.substr(0, colon), 16, major) ||
        !number(device.substr(colon + 1), 16, minor) || !number(inode, 10, m.inode) ||
        major > 0xffffffff || minor > 0xffffffff) {
        return false;
    }
    m.deviceMajor = static_cast<std::uint32_t>(major);
    m.deviceMinor = static_cast<std::uint32_t>(minor);
    return true;
}

std::optional<bool> executableInMapsLine(std::string_view line) {
    const std::size_t space = line.find(' ');
    // The four permission characters sit at space + 1 to space + 4 with a space after them, so the
    // line needs at least space + 6 characters.
    if (space == std::string_view::npos || line.size() < space + 6 || line[space + 5] != ' ')
        return std::nullopt;
    const std::string_view perms = line.substr(space + 1, 4);
    if ((perms[0] != 'r' && perms[0] != '-') || (perms[1] != 'w' && perms[1] != '-') ||
        (perms[2] != 'x' && perms[2] != '-') || (perms[3] != 'p' && perms[3] != 's')) {
        return std::nullopt;
    }
    return perms[2] == 'x';
}

}  // namespace platform::proc
