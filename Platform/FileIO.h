#pragma once
// Whole reads and writes on a descriptor, retrying interrupted and short transfers, and the
// entries of a folder held open.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Reads to the end, keeping at most cap bytes (reading stops there). nullopt on a read error,
// with errno set.
inline std::optional<std::string> readUpTo(int fd, std::size_t cap) {
    std::string out;
    char buffer[16384];
    while (out.size() < cap) {
        const std::size_t want = std::min(sizeof buffer, cap - out.size());
        ssize_t n = ::read(fd, buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// Reads to the end; nullopt on a read error or when the descriptor holds more than cap bytes.
inline std::optional<std::string> readWhole(int fd, std::size_t cap) {
    auto text = readUpTo(fd, cap);
    if (!text || text->size() < cap) return text;
    // At the cap: only a file of exactly cap bytes ends here.
    char extra;
    ssize_t n;
    do {
        n = ::read(fd, &extra, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 0) return std::nullopt;
    return text;
}

// Reads the whole file from its start, whatever the descriptor's position (a descriptor kept
// open reads what the file holds now), into `out`, whose storage is reused. False on a read
// error, with errno set; EFBIG when the file holds more than cap bytes.
inline bool readWholeFromStart(int fd, std::string& out, std::size_t cap) {
    std::size_t have = 0;
    out.resize(std::max<std::size_t>(out.capacity(), 4096));
    for (;;) {
        if (have == out.size()) out.resize(std::min(out.size() * 2, cap + 1));
        const ssize_t n =
            ::pread(fd, out.data() + have, out.size() - have, static_cast<off_t>(have));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
        if (have > cap) {
            errno = EFBIG;
            return false;
        }
    }
    out.resize(have);
    return true;
}

// Writes every byte; false on an error (errno set) or when nothing more can be written.
inline bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The names in the folder (without "." and ".."), sorted so every walk visits the same
// order; nullopt, with errno set, when it cannot be listed. The folder's own descriptor is
// left as it was.
inline std::optional<std::vector<std::string>> folderEntries(int folder) {
    // A fresh open of the folder has its own position; a folder we may read but not search
    // is listed through a duplicate of the descriptor, rewound.
    int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0 && errno == EACCES) copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::nullopt;
    DIR* dir = ::fdopendir(copy);
    if (dir) ::rewinddir(dir);
    if (!dir) {
        const int saved = errno;
        ::close(copy);
        errno = saved;
        return std::nullopt;
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    const int failed = errno;
    ::closedir(dir);
    if (failed != 0) {
        errno = failed;
        return std::nullopt;
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace platform
