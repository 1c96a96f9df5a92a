#pragma once
// A one-entry X authority file for tests that run their own X server (link libXau), and such
// a server demanding the cookies of one.

#include <X11/Xauth.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/support/ReadLine.h"

namespace sentrel::test {

// A MIT-MAGIC-COOKIE-1 entry for this host and display `number` (empty: every display).
inline bool writeXAuthority(const std::filesystem::path& file, const std::string& number,
                            const std::string& cookie) {
    FILE* out = std::fopen(file.c_str(), "wb");
    if (!out) return false;
    char host[HOST_NAME_MAX + 1] = {};
    ::gethostname(host, sizeof host - 1);
    std::string display = number, name = "MIT-MAGIC-COOKIE-1", data = cookie;
    Xauth entry{};
    entry.family = FamilyLocal;
    entry.address = host;
    entry.address_length = static_cast<unsigned short>(std::strlen(host));
    entry.number = display.data();
    entry.number_length = static_cast<unsigned short>(display.size());
    entry.name = name.data();
    entry.name_length = static_cast<unsigned short>(name.size());
    entry.data = data.data();
    entry.data_length = static_cast<unsigned short>(data.size());
    const bool ok = XauWriteAuth(out, &entry) == 1;
    return std::fclose(out) == 0 && ok;
}

// A small Xvfb that takes only the cookies of `authority`, on a display number it picks
// itself (so tests running side by side never race for one). The number, empty when no server
// came up; `server` gets its process, to be ended by the caller.
inline std::string startCookieXServer(const std::filesystem::path& authority, pid_t& server) {
    server = -1;
    if (::access("/usr/bin/Xvfb", X_OK) != 0) return "";
    int numberPipe[2];
    if (::pipe(numberPipe) != 0) return "";
    const std::string fd = std::to_string(numberPipe[1]);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(numberPipe[0]);
        // -noreset: cases connect one after another, and a server that resets when its last
        // client leaves refuses the next one for a moment.
        ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-auth", authority.c_str(),
                "-nolisten", "tcp", "-noreset", "-screen", "0", "64x64x24",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(numberPipe[1]);
    const std::string number =
        child > 0 ? readLine(numberPipe[0], std::chrono::seconds(20)).value_or("") : "";
    ::close(numberPipe[0]);
    if (child > 0 && number.empty()) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    } else if (child > 0) {
        server = child;
    }
    return number;
}

}  // namespace sentrel::test
