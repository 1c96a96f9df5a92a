// The port lister's output as the service reads it: UTF-8 check, the split into the sections of
// a listing for several daemons, then the line parse.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "SentrelXPC/MachSenders.h"
#include "SentrelXPC/ToolText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const sentrel::Bytes bytes(data, data + size);
    // A small cap now and then, so the cut-at-the-cap path is reached too.
    const std::size_t cap = size > 0 && data[0] == '!' ? size : sentrel::kPortListingCap;
    const auto text = sentrel::decodeUtf8(bytes, cap);
    if (!text) return 0;
    const std::vector<std::string> ignored = {"/ignored"};
    // A third of the ids have no process, a third run an ignored program.
    auto pathOf = [](pid_t pid) -> std::optional<std::string> {
        switch (pid % 3) {
            case 0:
                return std::nullopt;
            case 1:
                return "/ignored";
            default:
                return "/usr/bin/app";
        }
    };
    const sentrel::CountTable table = sentrel::parseMachSenders(*text, 400, pathOf, ignored);
    for (const auto& [pid, count] : table)
        if (pid == 400 || count == 0 || pathOf(pid) != "/usr/bin/app") __builtin_trap();
    for (const auto& [daemon, section] : sentrel::listingSections(*text)) {
        if (daemon <= 0 || section.data() < text->data() ||
            section.data() + section.size() > text->data() + text->size())
            __builtin_trap();
        for (const auto& [pid, count] : sentrel::parseMachSenders(section, daemon, pathOf, ignored))
            if (pid == daemon || count == 0) __builtin_trap();
    }
    return 0;
}
