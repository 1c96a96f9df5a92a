#pragma once
// UTF-8 well-formedness (no overlong forms, no surrogates, nothing past U+10FFFF), and the one
// way text from outside is turned into something safe to show.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::utf8 {

// Length of the sequence that starts with lead; 0 when lead cannot start one.
inline std::size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Whether the byte may follow at position k (1 = second byte) of a sequence led by lead.
inline bool continuationFits(unsigned char lead, std::size_t k, unsigned char byte) {
    if (k > 1) return byte >= 0x80 && byte <= 0xBF;
    switch (lead) {
        case 0xE0:
            return byte >= 0xA0 && byte <= 0xBF;
        case 0xED:
            return byte >= 0x80 && byte <= 0x9F;
        case 0xF0:
            return byte >= 0x90 && byte <= 0xBF;
        case 0xF4:
            return byte >= 0x80 && byte <= 0x8F;
        default:
            return byte >= 0x80 && byte <= 0xBF;
    }
}

inline bool isValid(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = sequenceLength(lead);
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k)
            if (!continuationFits(lead, k, static_cast<unsigned char>(text[i + k]))) return false;
        i += length;
    }
    return true;
}

// One step over the bytes at i: the code point, or -1 for an ill-formed sequence. `length` is
// how many bytes the step covers: a maximal invalid subpart when ill-formed, so one broken
// sequence costs one replacement, not one per byte.
inline long decodeAt(std::string_view bytes, std::size_t i, std::size_t& length) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const std::size_t expected = sequenceLength(lead);
    length = 1;
    if (expected == 0) return -1;
    if (expected == 1) return lead;
    long cp = lead & (0xFF >> (expected + 1));
    for (std::size_t k = 1; k < expected; ++k) {
        if (i + k >= bytes.size() ||
            !continuationFits(lead, k, static_cast<unsigned char>(bytes[i + k]))) {
            length = k;
            return -1;
        }
        cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
    }
    length = expected;
    return cp;
}

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// The bytes with every ill-formed sequence replaced by U+FFFD.
inline std::string withReplacements(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t length = 0;
        if (decodeAt(bytes, i, length) < 0) {
            out += kReplacementCharacter;
        } else {
            out.append(bytes.substr(i, length));
        }
        i += length;
    }
    return out;
}

// Text from a process or a device, as it may be shown or logged: ill-formed bytes become
// U+FFFD; controls become "\n", "\r", "\t" or "\x1b"; C1 controls, direction controls, line
// and paragraph separators and the other invisible format characters become "\u202e" (or
// "\U000e0001" past the basic plane); a backslash becomes "\\", so what is shown reads back
// unambiguously. Only for showing: comparisons use the bytes themselves.
std::string displayText(std::string_view bytes);

}  // namespace platform::utf8
