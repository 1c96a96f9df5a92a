// The display form of outside text: always well-formed UTF-8 with no control, direction or
// other invisible character left in it, and never more than a bounded multiple of its input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Platform/Utf8.h"

namespace {

// The characters displayText must never let through, checked here without its table.
bool forbidden(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x061c || cp == 0x200e ||
           cp == 0x200f || (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069) ||
           cp == 0x200b || cp == 0xfeff;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string shown = platform::utf8::displayText(text);
    if (!platform::utf8::isValid(shown)) std::abort();
    // "\U000e0001" is the longest form: ten bytes for four.
    if (shown.size() > 10 * size) std::abort();
    if (platform::utf8::withReplacements(text) != text && platform::utf8::isValid(text))
        std::abort();
    for (std::size_t i = 0; i < shown.size();) {
        const auto lead = static_cast<unsigned char>(shown[i]);
        const std::size_t length = platform::utf8::sequenceLength(lead);
        char32_t cp = length == 1 ? lead : lead & (0xff >> (length + 1));
        for (std::size_t k = 1; k < length; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(shown[i + k]) & 0x3f);
        if (forbidden(cp)) std::abort();
        i += length;
    }
    return 0;
}
