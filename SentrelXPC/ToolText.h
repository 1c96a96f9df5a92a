#pragma once
// Reading the text that the helper tools and the registry hand back: UTF-8 checking, field
// splitting and a lenient decimal reader that never fails.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace sentrel {

// The bytes as text when they are valid UTF-8, else nullopt. When the output filled its cap
// (outputCap), a multi-byte character cut at the very end is dropped instead of failing the
// whole text.
std::optional<std::string_view> decodeUtf8(const std::vector<std::uint8_t>& bytes,
                                           std::size_t outputCap);

// Splits at every character in separators; adjacent separators give empty fields.
std::vector<std::string_view> splitFields(std::string_view text, std::string_view separators);

// Leading white space skipped, optional sign, digits up to the first non-digit; 0 without a
// leading number. Values outside 32 bits are clamped to the nearest limit.
std::int32_t lenientInt32(std::string_view text);

// The next line of text from `at` (without its newline; the last one need not have one), and
// `at` moved past it; nullopt at the end.
std::optional<std::string_view> nextLine(std::string_view text, std::size_t& at);

// A listing line's process field: the text between its first two parentheses; nullopt when
// the line has fewer than two.
std::optional<std::string_view> processField(std::string_view line);

}  // namespace sentrel
