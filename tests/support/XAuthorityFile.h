#pragma once
// A one-entry X authority file for tests that run their own X server (link libXau).

#include <X11/Xauth.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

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

}  // namespace sentrel::test
