// The vetting's reader of a peer's maps lines, whose paths the peer chooses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Platform/Security.h"
#include "Platform/linux/MapsText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t begin = 0;
    while (begin <= text.size()) {
        const std::size_t end = text.find('\n', begin);
        const std::string_view line = text.substr(
            begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
        if (auto m = platform::security::detail::parseMapsLine(line)) {
            if (m->end <= m->start) __builtin_trap();
            // The quick look at the permissions passes over no line the parse calls code.
            const auto executable = platform::proc::executableInMapsLine(line);
            if (executable && *executable != m->executable) __builtin_trap();
        }
        if (end == std::string_view::npos) break;
        begin = end + 1;
    }
    return 0;
}
