#pragma once
// Small, bounded readers for /proc files, shared by the port lister and the sampler.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sentrel::signals {

// Reads a whole file relative to a directory descriptor, at most maxBytes; nullopt when it
// cannot be opened.
std::optional<std::string> readFileAt(int dirfd, const char* name, std::size_t maxBytes);
// The target of a symbolic link relative to dirfd; nullopt when it is no readable link.
std::optional<std::string> readLinkAt(int dirfd, const char* name);

// One line of /proc/<pid>/maps that names a file.
struct MapsEntry {
    std::string range;         // "start-end", the name of the matching /proc/<pid>/map_files entry
    std::uint64_t device = 0;  // makedev() of the "major:minor" field
    std::uint64_t inode = 0;
    bool shared = false;  // mapped MAP_SHARED ("s" in the permissions)
    std::string path;     // may end in " (deleted)"
};
// Parses maps text; anonymous mappings (inode 0 and no path) and malformed lines are left out.
std::vector<MapsEntry> parseMaps(std::string_view text);

// A file-backed mapping as the maps ioctl (PROCMAP_QUERY) reports it: no path is formatted.
struct MappedFile {
    std::uint64_t device = 0;  // makedev() of the mapping's device
    std::uint64_t inode = 0;
};
enum class MapsQuery : std::uint8_t {
    Done,
    NoMemory,     // a kernel thread or an ended process: nothing mapped, nothing held
    Unsupported,  // a kernel before 6.11: read the maps text instead
};
// Every shared (MAP_SHARED) file-backed mapping of the process whose /proc/<pid>/maps is open as
// mapsFd, into out (cleared first), at most maxMappings of them.
MapsQuery querySharedMappedFiles(int mapsFd, std::vector<MappedFile>& out, std::size_t maxMappings);

// A strict decimal process id: digits only, 1 to INT32_MAX.
std::optional<pid_t> parsePid(std::string_view text);

// The text as well-formed UTF-8 (U+FFFD for ill-formed bytes), with parentheses and control
// characters replaced, so it cannot shift the fields of a line that a reader splits at
// parentheses.
std::string printable(std::string_view text);

}  // namespace sentrel::signals
