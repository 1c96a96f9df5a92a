/*
 * Turns raw tool output into lines, fields and numbers without copying any text: bytes are checked
 * as UTF-8, and the cutting functions then hand back views of the text they were given. Those
 * views point into the caller's buffer, which must outlive them. Nothing is kept between calls;
 * the reading position of nextLine belongs to the caller.
 */
#include "SentrelXPC/ToolText.h"

#include "Platform/Utf8.h"

#include <limits>

namespace sentrel {

std::optional<std::string_view> decodeUtf8(const std::vector<std::uint8_t>& bytes,
                                           std::size_t outputCap) {
    const std::size_t size = bytes.size();
    // Only output that reached the cap can have been cut in mid-character; below it, an incomplete
    // tail is an error.
    const bool filledCap = size >= outputCap;
    std::size_t i = 0;
    while (i < size) {
        const unsigned char lead = bytes[i];
        const std::size_t length = platform::utf8::sequenceLength(lead);
        if (length == 0) return std::nullopt;
        if (length == 1) {
            ++i;
            continue;
        }
        bool complete = i + length <= size;
        const std::size_t available = complete ? length : size - i;
        // The bytes present are checked even in a cut character, so a wrong byte fails the text at
        // the cap too.
        for (std::size_t k = 1; k < available; ++k) {
            const unsigned char b = bytes[i + k];
            if (!platform::utf8::continuationFits(lead, k, b)) return std::nullopt;
        }
        if (!complete) {
            if (!filledCap) return std::nullopt;
            // With a cap of 4 and the bytes 'a', 'b', 'c', 0xC3, i stops at 3 and "abc" is
            // returned.
            return std::string_view(reinterpret_cast<const char*>(bytes.data()), i);
        }
        i += length;
    }
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), size);
}

std::vector<std::string_view> splitFields(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find_first_of(separators, start);
        if (end == std::string_view::npos) {
            // The rest is a field even when empty, so an empty text gives one empty field.
            fields.push_back(text.substr(start));
            return fields;
        }
        fields.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::int32_t lenientInt32(std::string_view text) {
    std::size_t i = 0;
    auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (i < text.size() && isSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulate past the limit only as far as needed to know it was passed.
    constexpr std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Holding the value at 2147483648 keeps the next multiplication within 64 bits, however
        // many digits follow.
        if (value > limit) value = limit;
    }
    if (negative) return static_cast<std::int32_t>(-value);
    if (value >= limit) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(value);
}

std::optional<std::string_view> nextLine(std::string_view text, std::size_t& at) {
    if (at >= text.size()) return std::nullopt;
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    // After a last line without a newline this is one past the size, which the next call takes as
    // the end.
    at = end + 1;
    return line;
}

std::optional<std::string_view> processField(std::string_view line) {
    // Either parenthesis can open or close the field: "a)b(c" gives "b".
    const std::size_t open = line.find_first_of("()");
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t close = line.find_first_of("()", open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return line.substr(open + 1, close - open - 1);
}

}  // namespace sentrel
