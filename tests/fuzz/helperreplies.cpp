// What the service reads from outside besides frames and tool listings: the frontmost helper's
// answer (the word of a program run as the user) and the names in /tmp it weighs for removal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "SentrelXPC/FrontmostQuery.h"
#include "SentrelXPC/Sampling.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto pid = sentrel::parseFrontmostReply(text); pid && *pid < 0) __builtin_trap();
    // The first line is the executable's file name, the rest the name in the folder.
    const std::size_t newline = text.find('\n');
    const std::string_view executable = text.substr(0, newline);
    const std::string_view name =
        newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (sentrel::isSampleReportName(name, executable) &&
        (name.size() < executable.size() || !name.ends_with(".sample.txt")))
        __builtin_trap();
    return 0;
}
