#pragma once
// One line of /proc/<pid>/maps as the kernel formats it: "start-end perms offset dev inode
// [path]". The views point into the line given.

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::proc {

struct MapsLine {
    std::string_view range;  // "start-end" as written: zero-padded, unlike map_files names
    std::uint64_t start = 0, end = 0, offset = 0, inode = 0;
    std::uint32_t deviceMajor = 0, deviceMinor = 0;
    bool executable = false;  // "x" in the permissions
    bool shared = false;      // mapped MAP_SHARED ("s")
    std::string_view path;    // empty for anonymous memory; may end in " (deleted)"
};

// False for a line that is not of that form (a range that is empty or backwards, numbers that
// are not hexadecimal or decimal where the kernel writes them, or overflow).
bool parseMapsLine(std::string_view line, MapsLine& m);

// Whether the line's memory may run as code, from its permissions alone ("r-xp": read, write,
// execute, private or shared), so the many lines of data are passed over without parsing
// them; nullopt when the line has no such field, for parseMapsLine to judge.
std::optional<bool> executableInMapsLine(std::string_view line);

}  // namespace platform::proc
