#include "SentrelXPC/MachSenders.h"

#include <algorithm>
#include <unordered_map>

#include "SentrelXPC/ToolText.h"

namespace sentrel {

CountTable parseMachSenders(std::string_view listing, pid_t daemon, const PathLookup& pathOf,
                            const std::vector<std::string>& ignored) {
    CountTable table;
    // A busy process stands on many lines; its path is looked up once per listing.
    std::unordered_map<pid_t, bool> counted;
    std::size_t start = 0;
    while (start < listing.size()) {
        std::size_t end = listing.find('\n', start);
        if (end == std::string_view::npos) end = listing.size();
        const std::string_view line = listing.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;

        const std::size_t open = line.find_first_of("()");
        if (open == std::string_view::npos) continue;
        const std::size_t close = line.find_first_of("()", open + 1);
        if (close == std::string_view::npos) continue;  // fewer than 3 fields
        const std::string_view field = line.substr(open + 1, close - open - 1);
        if (field == "-") continue;

        const pid_t pid = lenientInt32(field);
        if (pid == daemon) continue;

        auto known = counted.find(pid);
        if (known == counted.end()) {
            const std::optional<std::string> path = pathOf(pid);
            const bool counts = path && !path->empty() &&
                                std::find(ignored.begin(), ignored.end(), *path) == ignored.end();
            known = counted.emplace(pid, counts).first;
        }
        if (known->second) ++table[pid];
    }
    return table;
}

CountTable enumMachSenders(pid_t daemon, const std::string& portListerPath,
                           const EnumeratorSystem& system,
                           const std::vector<std::string>& ignored) {
    const std::optional<Bytes> output =
        system.runTool(portListerPath, {"-p", std::to_string(daemon)}, kPortListingCap);
    if (!output || output->empty()) return {};
    const std::optional<std::string_view> text = decodeUtf8(*output, kPortListingCap);
    if (!text || text->empty()) return {};
    return parseMachSenders(*text, daemon, system.processPath, ignored);
}

}  // namespace sentrel
