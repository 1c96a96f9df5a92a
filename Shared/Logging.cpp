#include "Shared/Logging.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>
#include "Shared/ProductPaths.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/UniqueFd.h"
#include "Platform/Users.h"
#include "Shared/Format.h"

namespace sentrel {

namespace {

// Swapped whole so a logging thread never sees a half-replaced sink; no lock on the hot path.
std::atomic<std::shared_ptr<const SyslogSink>> gSink;

// The open log file, or -1. A bare descriptor, swapped atomically, as the signal-safe writer
// reads it too; initLogging and deinitLogging close what they swap out.
std::atomic<int> gLogFile{-1};

std::mutex gHomeMutex;
std::optional<std::string> gHomeOverride;

constexpr std::size_t kSocketPathSize = sizeof(sockaddr_un::sun_path);
char gSyslogSocket[kSocketPathSize] = "/dev/log";

void defaultSink(int priority, const std::string& prefix, const std::string& message) {
    ::syslog(priority, "%s: %s", prefix.c_str(), message.c_str());
}

std::string currentDate() {
    time_t now = ::time(nullptr);
    struct tm utc {};
    ::gmtime_r(&now, &utc);
    char text[64];
    std::size_t n = ::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
    return std::string(text, n);
}

// Appends to a fixed buffer without allocating; stops quietly at the end.
struct FixedText {
    char* data;
    std::size_t capacity;
    std::size_t length = 0;

    void add(const char* text) noexcept {
        while (text && *text && length + 1 < capacity) data[length++] = *text++;
    }
    void addNumber(long value) noexcept {
        char digits[24];
        int n = 0;
        bool negative = value < 0;
        unsigned long v =
            negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        if (negative) digits[n++] = '-';
        char out[24];
        for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
        out[n] = '\0';
        add(out);
    }
};

}  // namespace

void setSyslogSink(SyslogSink sink) {
    if (sink) {
        gSink.store(std::make_shared<const SyslogSink>(std::move(sink)));
    } else {
        gSink.store(nullptr);
    }
}

void setLogHomeForTesting(const char* home) {
    std::lock_guard<std::mutex> lock(gHomeMutex);
    if (home) {
        gHomeOverride = home;
    } else {
        gHomeOverride.reset();
    }
}

void setSyslogSocketForTesting(const char* path) {
    const char* chosen = path ? path : "/dev/log";
    std::strncpy(gSyslogSocket, chosen, kSocketPathSize - 1);
    gSyslogSocket[kSocketPathSize - 1] = '\0';
}

void logMsg(int level, const std::string& message) {
    std::string prefix = sformat("SENTREL(%d)", static_cast<int>(::getpid()));
    int priority = level & ~LOG_TO_FILE;
    if (priority != 0) {
        if (priority == LOG_ERR) prefix += " ERROR";
        auto sink = gSink.load();
        if (sink) {
            (*sink)(priority, prefix, message);
        } else {
            defaultSink(priority, prefix, message);
        }
    }
    if ((level & LOG_TO_FILE) && gLogFile.load() >= 0) log2File(message);
}

void log2File(const std::string& message) {
    int fd = gLogFile.load();
    if (fd < 0) return;
    // One write of the whole line; O_APPEND keeps concurrent lines whole.
    std::string line = currentDate() + ": " + message + "\n";
    ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
}

std::string logFilePath() {
    std::string home;
    {
        std::lock_guard<std::mutex> lock(gHomeMutex);
        if (gHomeOverride) home = *gHomeOverride;
    }
    if (home.empty()) {
        // The password database, not $HOME: "~" of the user the process runs as.
        auto account = platform::accountForUid(::geteuid());
        if (account) home = account->home;
    }
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return home + "/" + paths::kActivityLogFile;
}

bool initLogging() {
    std::string path = logFilePath();
    // Creating and opening in one call: the folder is never made here, so a missing one fails.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        logMsg(LOG_ERR, sformat("failed to get log file handle to %@", path));
        return false;
    }
    int old = gLogFile.exchange(fd);
    if (old >= 0) ::close(old);
    return true;
}

void deinitLogging() {
    int old = gLogFile.exchange(-1);
    if (old >= 0) ::close(old);
}

void logErrorSignalSafe(const char* message) noexcept {
    // Only async-signal-safe calls from here on: getpid, socket, sendto, close.
    int savedErrno = errno;
    char buffer[16384];
    FixedText text{buffer, sizeof buffer};
    // What syslog(3) sends with the default identity and facility, minus the date.
    text.add("<");
    text.addNumber(LOG_USER | LOG_ERR);
    text.add(">");
    text.add(program_invocation_short_name);
    text.add(": SENTREL(");
    text.addNumber(static_cast<long>(::getpid()));
    text.add(") ERROR: ");
    text.add(message);

    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        for (std::size_t i = 0; i + 1 < kSocketPathSize && gSyslogSocket[i]; ++i) {
            address.sun_path[i] = gSyslogSocket[i];
        }
        ssize_t ignored = ::sendto(fd.get(), buffer, text.length, MSG_NOSIGNAL,
                                   reinterpret_cast<const sockaddr*>(&address), sizeof address);
        (void)ignored;
    }
    errno = savedErrno;
}

}  // namespace sentrel
