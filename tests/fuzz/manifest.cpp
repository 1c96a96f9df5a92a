// The update manifest parser and the version comparison on whatever a server might send.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Shared/VersionCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    auto version = sentrel::versionFromManifest(text);
    if (version) {
        int forward = sentrel::compareVersionStrings(*version, "1.0.10");
        int backward = sentrel::compareVersionStrings("1.0.10", *version);
        // Swapping the arguments must give the exact negative: 1 one way needs -1 the other way,
        // not just some negative number.
        if (forward != -backward) __builtin_trap();
    }
    // An odd byte goes to the second half: "1.21.3" compares "1.2" with "1.3", and "1.2" compares
    // "1" with ".2".
    std::size_t half = size / 2;
    int a = sentrel::compareVersionStrings(text.substr(0, half), text.substr(half));
    int b = sentrel::compareVersionStrings(text.substr(half), text.substr(0, half));
    if (a != -b) __builtin_trap();
    return 0;
}
