/*
 * Makes text from outside showable in one pass: decodeAt steps over one sequence at a time, and
 * displayText copies it, escapes it or puts the replacement character in its place. The range
 * table settles which well-formed characters are escaped although they are not controls. Nothing
 * is kept between calls.
 */
#include "Platform/Utf8.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace platform::utf8 {

namespace {

struct Range {
    char32_t first, last;
};

// Characters that show nothing, or rearrange or break what follows: the format characters,
// the line and paragraph separators, and the other default-ignorable code points (fillers,
// variation selectors, tags). Sorted, for the binary search.
constexpr Range kInvisible[] = {
    {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200F},
    {0x2028, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},
    {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0000, 0xE0FFF},
};

// upper_bound finds the first range that starts after cp, so only the range before it can hold cp.
// For 0x200D that is 0x200B to 0x200F, a hit; 0x2010 lands on the same range but lies past its
// end. This needs the table sorted and free of overlaps.
bool isInvisible(char32_t cp) {
    auto it = std::upper_bound(std::begin(kInvisible), std::end(kInvisible), cp,
                               [](char32_t c, const Range& r) { return c < r.first; });
    return it != std::begin(kInvisible) && cp <= std::prev(it)->last;
}

// Writes a fixed number of digits, highest first: 0x1b with two digits gives "1b". The fixed width
// keeps a hex digit in the text that follows from being read as part of the escape.
void appendHex(std::string& out, std::uint32_t value, int digits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += kDigits[(value >> shift) & 0xf];
}

}  // namespace

std::string displayText(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t length = 0;
        const long cp = decodeAt(bytes, i, length);
        // Must be tested first: -1 is also below 0x20 and would otherwise be escaped as a control.
        if (cp < 0) {
            out += kReplacementCharacter;
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\\') {
            out += "\\\\";
        } else if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            appendHex(out, static_cast<std::uint32_t>(cp), 2);
        } else if ((cp >= 0x80 && cp <= 0x9F) || isInvisible(static_cast<char32_t>(cp))) {
            // C1 controls too: some terminals act on them as on escape sequences.
            if (cp <= 0xFFFF) {
                out += "\\u";
                appendHex(out, static_cast<std::uint32_t>(cp), 4);
            } else {
                out += "\\U";
                appendHex(out, static_cast<std::uint32_t>(cp), 8);
            }
        } else {
            out.append(bytes.substr(i, length));
        }
        // decodeAt sets length to at least 1 even for ill-formed bytes, so the loop always
        // advances.
        i += length;
    }
    return out;
}

}  // namespace platform::utf8
