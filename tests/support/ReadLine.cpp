/*
 * Reads a pipe one byte at a time under a single deadline for the whole line, so nothing past the
 * newline is consumed.
 */
#include "tests/support/ReadLine.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>

namespace sentrel::test {

std::optional<std::string> readLine(int fd, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    std::string line;
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        // At least 1 ms, since a negative timeout would make poll wait forever; a timeout or
        // interrupt leads back to the deadline check.
        if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) continue;
        char c = 0;
        if (::read(fd, &c, 1) != 1) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
    return std::nullopt;
}

}  // namespace sentrel::test
