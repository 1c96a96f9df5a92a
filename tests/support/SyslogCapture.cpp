/*
 * Stands in for the system log by covering /dev with a tmpfs, putting the real entries back on it
 * and binding a datagram socket at /dev/log. Messages queue in that socket until drain() moves
 * them into lines_, which the queries search. Setup gives up at the first failed mount or bind and
 * leaves the reason in error_.
 */
#include "tests/support/SyslogCapture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/support/ConsoleSessionFixture.h"

namespace sentrel::test {

namespace fs = std::filesystem;

namespace {

bool bindMount(const fs::path& from, const fs::path& onto, bool recursive, std::string& error) {
    if (::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND | (recursive ? MS_REC : 0), nullptr) ==
        0)
        return true;
    error = "bind " + from.string() + " on " + onto.string() + ": " + std::strerror(errno);
    return false;
}

}  // namespace

SyslogCapture::SyslogCapture() {
    if (!setUp() && error_.empty()) error_ = "cannot capture the system log";
}

bool SyslogCapture::setUp() {
    // The real /dev stays reachable through a descriptor while a tmpfs replaces it, so no
    // folder is ever made on the machine.
    int realDev = ::open("/dev", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (realDev < 0) {
        error_ = std::string("/dev: ") + std::strerror(errno);
        return false;
    }
    const fs::path real = "/proc/self/fd/" + std::to_string(realDev);
    // Collected before the mount, so the loop below works from a full list of the old entries.
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(real, ec)) entries.push_back(entry);
    if (!mountTmpfs("/dev", error_)) {
        ::close(realDev);
        return false;
    }
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        const fs::path onto = fs::path("/dev") / name;
        const fs::path from = real / name;
        // Links are recreated because a bind mount would follow them to their target.
        if (entry.is_symlink(ec)) {
            fs::create_symlink(fs::read_symlink(from, ec), onto, ec);
        } else if (entry.is_directory(ec)) {
            fs::create_directory(onto, ec);
            // Recursive, so that file systems mounted deeper inside the folder come along.
            if (!bindMount(from, onto, true, error_)) break;
        } else if (name != "log") {
            // A bind mount needs an existing target, so an empty file is made first. An entry
            // called log gets none here, because bind() must create that name itself.
            std::ofstream{onto};
            if (!bindMount(from, onto, false, error_)) break;
        }
    }
    ::close(realDev);
    if (!error_.empty()) return false;
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error_ = std::string("cannot bind /dev/log: ") + std::strerror(errno);
        return false;
    }
    // Processes that dropped to a user write here too.
    ::chmod("/dev/log", 0666);
    return true;
}

SyslogCapture::~SyslogCapture() {
    if (fd_ >= 0) ::close(fd_);
}

void SyslogCapture::drain(std::chrono::milliseconds wait) {
    if (fd_ < 0) return;
    pollfd p{fd_, POLLIN, 0};
    int timeout = static_cast<int>(wait.count());
    // Only the first poll waits; after a message the timeout is 0, so whatever else is queued is
    // taken without delay. Each datagram becomes one line, cut at 8192 bytes.
    while (::poll(&p, 1, timeout) > 0) {
        char buffer[8192];
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        lines_.emplace_back(buffer, static_cast<std::size_t>(n));
        timeout = 0;
    }
}

std::vector<std::string> SyslogCapture::lines() {
    drain(std::chrono::milliseconds(0));
    return lines_;
}

bool SyslogCapture::waitFor(const std::string& text, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // Kept lines are searched before the clock is checked, so text already drained is found even
    // with a timeout of 0. With 120 ms and no messages, it drains for about 50, 50 and 20 ms.
    for (;;) {
        for (const auto& line : lines_)
            if (line.find(text) != std::string::npos) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        drain(std::min(left, std::chrono::milliseconds(50)));
    }
}

int SyslogCapture::count(const std::string& text) {
    drain(std::chrono::milliseconds(0));
    // Counts lines, so a text that occurs twice in one line counts once.
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& line) {
        return line.find(text) != std::string::npos;
    }));
}

void SyslogCapture::clear() {
    // Messages still queued are taken in first, or they would turn up after the clear.
    drain(std::chrono::milliseconds(0));
    lines_.clear();
}

}  // namespace sentrel::test
