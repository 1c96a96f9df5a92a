#pragma once
// Whole reads and writes on a descriptor, retrying interrupted and short transfers.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace platform
