// Terminal answers and shown text: the answer parser and the display form of what is shown,
// which must leave no control character in what reaches the terminal.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Platform/Utf8.h"
#include "Platform/linux/TerminalNotificationCenter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    using platform::notifications::TerminalNotificationCenter;
    if (auto parsed = TerminalNotificationCenter::parseAnswer(text)) {
        if (parsed->number && *parsed->number > 999999999u) std::abort();
    }
    const std::string shown = platform::utf8::displayText(text);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        auto c = static_cast<unsigned char>(shown[i]);
        if (c < 0x20 || c == 0x7f) std::abort();
        // No C1 control in its UTF-8 form either.
        if (c == 0xc2 && i + 1 < shown.size() && static_cast<unsigned char>(shown[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(shown[i + 1]) <= 0x9f) {
            std::abort();
        }
    }
    return 0;
}
