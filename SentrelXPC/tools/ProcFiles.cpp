/*
 * Turns /proc content into plain values, reading files and links through a directory descriptor.
 * The functions share no state. Mappings can be had two ways, by stepping the maps ioctl from
 * address to address or by parsing the maps text, and both build the device number with makedev(),
 * so their results can be compared.
 */
#include "SentrelXPC/tools/ProcFiles.h"

#include "Platform/FileIO.h"
#include "Platform/UniqueFd.h"
#include "Platform/Utf8.h"
#include "Platform/linux/MapsText.h"
#include "Platform/linux/ProcmapQuery.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace sentrel::signals {

std::optional<std::string> readFileAt(int dirfd, const char* name, std::size_t maxBytes) {
    platform::UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    return platform::readUpTo(fd.get(), maxBytes);
}

std::optional<std::string> readLinkAt(int dirfd, const char* name) {
    char buffer[PATH_MAX];
    ssize_t n = ::readlinkat(dirfd, name, buffer, sizeof buffer);
    // readlinkat adds no terminating null, so the length comes from its return value; an empty
    // target counts as unreadable.
    if (n <= 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::vector<MapsEntry> parseMaps(std::string_view text) {
    std::vector<MapsEntry> entries;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        platform::proc::MapsLine m;
        // Either an inode of 0 or an empty path drops the line, so "[heap]", which has a name but
        // inode 0, is left out too.
        if (!platform::proc::parseMapsLine(line, m) || m.inode == 0 || m.path.empty()) continue;
        entries.push_back(MapsEntry{std::string(m.range), makedev(m.deviceMajor, m.deviceMinor),
                                    m.inode, m.shared, std::string(m.path)});
    }
    return entries;
}

// Walks upward: a mapping from 0x1000 to 0x3000 makes the next query start at 0x3000, its
// exclusive end. An error after the first mapping still gives Done with what was gathered, so Done
// can mean a partial list.
MapsQuery querySharedMappedFiles(int mapsFd, std::vector<MappedFile>& out,
                                 std::size_t maxMappings) {
    out.clear();
    std::uint64_t address = 0;
    while (out.size() < maxMappings) {
        platform::proc::ProcmapQuery query{};
        query.size = sizeof query;
        query.queryFlags = platform::proc::kQueryCoveringOrNext | platform::proc::kQueryFileBacked |
                           platform::proc::kQueryShared;
        query.queryAddress = address;
        if (::ioctl(mapsFd, platform::proc::kProcmapQuery, &query) != 0) {
            if (errno == EINTR) continue;
            if (errno == ENOENT) break;  // no mapping at or above the address
            if (errno == ENOTTY || errno == EINVAL || errno == EOPNOTSUPP)
                return out.empty() ? MapsQuery::Unsupported : MapsQuery::Done;
            // ESRCH: no address space (a kernel thread, or the process has ended).
            return out.empty() ? MapsQuery::NoMemory : MapsQuery::Done;
        }
        out.push_back(MappedFile{makedev(query.devMajor, query.devMinor), query.inode});
        if (query.end <= address) break;  // never loop on a kernel that misreports
        address = query.end;
    }
    return MapsQuery::Done;
}

std::optional<pid_t> parsePid(std::string_view text) {
    // Ten digits at most keep the sum far from overflowing long long; 2147483648 passes here and
    // fails the INT32_MAX test below. The leading-zero rule refuses "0" and "007" alike.
    if (text.empty() || text.size() > 10 || text.front() == '0') return std::nullopt;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > INT32_MAX) return std::nullopt;
    return static_cast<pid_t>(value);
}

std::string printable(std::string_view text) {
    // Well-formed first: the service reads the whole output as UTF-8, and one file name with a
    // stray byte would otherwise cost every other line with it.
    std::string out = platform::utf8::withReplacements(text);
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        // Only ASCII bytes are replaced, and a multi-byte character has none, so the text stays
        // well-formed: "a (b)" becomes "a _b_".
        if (c == '(' || c == ')' || byte < 0x20 || byte == 0x7f) c = '_';
    }
    return out;
}

}  // namespace sentrel::signals
