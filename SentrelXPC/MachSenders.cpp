/*
 * Turns the text a port lister prints into per-process counts of the kernel objects shared with
 * one or more daemons. For one daemon the tool's output is decoded and parsed whole; for several,
 * one run is cut into sections by daemon and the same parser runs on each section. Any failure on
 * the way leaves an empty table, so a caller cannot tell a failed run from a daemon without peers.
 * The functions share no state, and the tool and path lookups come in through the system argument.
 */
#include "SentrelXPC/MachSenders.h"

#include <algorithm>
#include <unordered_map>

#include "SentrelXPC/ToolText.h"

namespace sentrel {

// With daemon 50 and nothing ignored, lines naming 50, 71, 71 and 90, where 90 has no path, give
// {71: 2}.
CountTable parseMachSenders(std::string_view listing, pid_t daemon, const PathLookup& pathOf,
                            const std::vector<std::string>& ignored) {
    CountTable table;
    // A busy process stands on many lines; its path is looked up once per listing.
    std::unordered_map<pid_t, bool> counted;
    std::size_t at = 0;
    while (const std::optional<std::string_view> line = nextLine(listing, at)) {
        const std::optional<std::string_view> field = processField(*line);
        if (!field || *field == "-") continue;  // fewer than 3 fields, or no process

        const pid_t pid = lenientInt32(*field);
        if (pid == daemon) continue;

        auto known = counted.find(pid);
        if (known == counted.end()) {
            const std::optional<std::string> path = pathOf(pid);
            const bool counts = path && !path->empty() &&
                                std::find(ignored.begin(), ignored.end(), *path) == ignored.end();
            // Rejected processes are remembered too, so a process without a path is not looked up
            // again on its next line.
            known = counted.emplace(pid, counts).first;
        }
        // The entry is created at 0 and raised at once, so no process stands in the table with a
        // count of 0.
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

// One pass over the lines: a section stays open until the next header or the end of the text
// closes it. "target 12\nA\ntarget 34\nB\n" gives 12 the text "A\n" and 34 the text "B\n". The
// results are views into listing, whose text must outlive them.
std::map<pid_t, std::string_view> listingSections(std::string_view listing) {
    constexpr std::string_view kHeader = "target ";
    std::map<pid_t, std::string_view> sections;
    pid_t current = 0;
    std::size_t sectionStart = 0;
    auto close = [&](std::size_t end) {
        // A current of 0 means no section is open yet. If a header comes twice for one id,
        // try_emplace keeps the first section.
        if (current != 0)
            sections.try_emplace(current, listing.substr(sectionStart, end - sectionStart));
    };
    std::size_t start = 0;
    while (start < listing.size()) {
        std::size_t end = listing.find('\n', start);
        if (end == std::string_view::npos) end = listing.size();
        const std::string_view line = listing.substr(start, end - start);
        // The header is 7 characters long; on a shorter line an unclamped substr would throw.
        const std::string_view digits = line.substr(std::min(kHeader.size(), line.size()));
        // The whole rest of the line must be digits, so "target 12 x" is ordinary text. Ten digits
        // are enough for the largest 32-bit id.
        if (line.substr(0, kHeader.size()) == kHeader && !digits.empty() && digits.size() <= 10 &&
            std::all_of(digits.begin(), digits.end(),
                        [](char c) { return c >= '0' && c <= '9'; })) {
            close(start);
            current = lenientInt32(digits);
            // A header that is the last line and lacks a newline has end at the text's size;
            // without the clamp, close would start past the end and throw.
            sectionStart = std::min(end + 1, listing.size());
        }
        start = end + 1;
    }
    close(listing.size());
    return sections;
}

std::vector<CountTable> enumMachSenders(const std::vector<pid_t>& daemons,
                                        const std::string& portListerPath,
                                        const EnumeratorSystem& system,
                                        const std::vector<std::string>& ignored) {
    std::vector<pid_t> distinct;
    for (const pid_t daemon : daemons)
        if (std::find(distinct.begin(), distinct.end(), daemon) == distinct.end())
            distinct.push_back(daemon);
    std::vector<CountTable> tables(daemons.size());
    if (distinct.empty()) return tables;
    // The slot of a daemon's first place in the list. For daemons {5, 7, 5} the results are
    // written to slots 0 and 1, and the last loop copies slot 0 to slot 2.
    auto tableOf = [&](pid_t daemon) -> CountTable& {
        return tables[static_cast<std::size_t>(std::find(daemons.begin(), daemons.end(), daemon) -
                                               daemons.begin())];
    };
    // A listing for a single daemon is parsed whole, with no search for a "target" header.
    if (distinct.size() == 1) {
        tableOf(distinct.front()) =
            enumMachSenders(distinct.front(), portListerPath, system, ignored);
    } else {
        std::vector<std::string> arguments;
        for (const pid_t daemon : distinct) {
            arguments.push_back("-p");
            arguments.push_back(std::to_string(daemon));
        }
        const std::optional<Bytes> output =
            system.runTool(portListerPath, arguments, kPortListingCap);
        const std::optional<std::string_view> text =
            output && !output->empty() ? decodeUtf8(*output, kPortListingCap) : std::nullopt;
        if (text && !text->empty()) {
            // Both daemons share most of their peers.
            std::unordered_map<pid_t, std::optional<std::string>> known;
            // The parser remembers processes within one section; this lookup also remembers them
            // from one section to the next, including those found to have no path.
            const PathLookup pathOnce = [&](pid_t pid) {
                auto found = known.find(pid);
                if (found == known.end()) found = known.emplace(pid, system.processPath(pid)).first;
                return found->second;
            };
            const auto sections = listingSections(*text);
            for (const pid_t daemon : distinct) {
                const auto section = sections.find(daemon);
                if (section != sections.end())
                    tableOf(daemon) = parseMachSenders(section->second, daemon, pathOnce, ignored);
            }
        }
    }
    // A first place is assigned to itself, which changes nothing; repeats get their copy here.
    for (std::size_t i = 0; i < daemons.size(); ++i) tables[i] = tableOf(daemons[i]);
    return tables;
}

// Tables {71: 2, 50: 1} and {71: 3} with server {50} give {71: 5}.
CountTable serverSenders(const std::vector<CountTable>& tables, const std::vector<pid_t>& server) {
    CountTable sum;
    for (const CountTable& table : tables)
        for (const auto& [pid, count] : table)
            if (std::find(server.begin(), server.end(), pid) == server.end()) sum[pid] += count;
    return sum;
}

}  // namespace sentrel
