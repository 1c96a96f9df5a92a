/*
 * Gives each daemon a table of its senders while running the port lister over as few processes as
 * it can. A pass compares the processes running now with the record of the last one to choose a
 * partial or a whole walk, then checks what each daemon holds against that record; a difference
 * found by a partial walk causes a second, whole one. A listing that covers every daemon replaces
 * the record, and a failed or incomplete one clears it, so the next pass walks everything.
 */
#include "SentrelXPC/BaselineWalk.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <unordered_map>

#include "SentrelXPC/ToolText.h"

namespace sentrel {

namespace {

constexpr std::string_view kHoldsPrefix = "holds ";
// At most 8 bytes an id with its comma: 64 KiB of argument.
constexpr std::size_t kMaxOnly = 8192;

// Keeps first-seen order: {40, 12, 40} gives {40, 12}. The order counts, since senders() compares
// the result with daemons_ element by element, and the same daemons in another order bring a whole
// walk.
std::vector<pid_t> distinctOf(const std::vector<pid_t>& daemons) {
    std::vector<pid_t> distinct;
    for (const pid_t daemon : daemons)
        if (std::find(distinct.begin(), distinct.end(), daemon) == distinct.end())
            distinct.push_back(daemon);
    return distinct;
}

std::string joined(const std::vector<pid_t>& pids) {
    std::string text;
    for (const pid_t pid : pids) {
        if (!text.empty()) text += ',';
        text += std::to_string(pid);
    }
    return text;
}

}  // namespace

std::optional<std::string_view> sectionHoldings(std::string_view section) {
    const std::string_view line = section.substr(0, section.find('\n'));
    // A bare "holds" without the trailing space also counts: it yields an empty text, which is
    // distinct from nullopt, a section without the line.
    if (line.substr(0, kHoldsPrefix.size()) != kHoldsPrefix &&
        line != kHoldsPrefix.substr(0, kHoldsPrefix.size() - 1))
        return std::nullopt;
    // A bare "holds" has 5 characters and the prefix 6; without the min, substr would throw.
    return line.substr(std::min(kHoldsPrefix.size(), line.size()));
}

std::vector<pid_t> listedPeers(std::string_view listing) {
    std::vector<pid_t> peers;
    std::size_t at = 0;
    while (const std::optional<std::string_view> line = nextLine(listing, at)) {
        const std::optional<std::string_view> field = processField(*line);
        if (!field) continue;
        if (const pid_t pid = lenientInt32(*field); pid > 0) peers.push_back(pid);
    }
    std::sort(peers.begin(), peers.end());
    peers.erase(std::unique(peers.begin(), peers.end()), peers.end());
    return peers;
}

std::vector<std::string> BaselineWalk::arguments(const std::vector<pid_t>& daemons, bool partial,
                                                 const std::vector<pid_t>& only) {
    std::vector<std::string> arguments;
    for (const pid_t daemon : daemons) {
        arguments.push_back("-p");
        arguments.push_back(std::to_string(daemon));
    }
    arguments.push_back("--holds");
    if (partial) {
        // Passed even when the list is empty, since the flag is what tells a partial walk with no
        // processes to visit from a whole one.
        arguments.push_back("--only");
        arguments.push_back(joined(only));
    }
    return arguments;
}

// With no record the next walk is whole anyway, so there is nothing to add to. Otherwise the ids
// join peers_ until the next complete listing replaces it.
void BaselineWalk::remember(const CountTable& named) {
    if (!known_) return;
    std::vector<pid_t> ids;
    for (const auto& [pid, count] : named) ids.push_back(pid);
    std::vector<pid_t> both;
    std::set_union(peers_.begin(), peers_.end(), ids.begin(), ids.end(), std::back_inserter(both));
    peers_ = std::move(both);
}

void BaselineWalk::forget() {
    known_ = false;
    daemons_.clear();
    holdings_.clear();
    seen_.clear();
    peers_.clear();
    partialPasses_ = 0;
}

std::vector<CountTable> BaselineWalk::senders(const std::vector<pid_t>& daemons,
                                              const std::string& portListerPath,
                                              const EnumeratorSystem& system,
                                              const std::vector<std::string>& ignored) {
    // Cleared first, so that each early return below reports the daemons as possibly changed.
    unchanged_ = false;
    if (!system.listProcesses) return enumMachSenders(daemons, portListerPath, system, ignored);
    std::vector<CountTable> tables(daemons.size());
    const std::vector<pid_t> distinct = distinctOf(daemons);
    if (distinct.empty()) return tables;

    // Listed before the lister runs: a process that starts later is new at the next pass.
    std::vector<pid_t> processes = system.listProcesses();
    std::sort(processes.begin(), processes.end());

    // Processes not walked are those that shared nothing at the last walk and were there for it:
    // their count was 0 and stays 0 here.
    bool partial = known_ && daemons_ == distinct && partialPasses_ + 1 < kPassesPerFullWalk;
    std::vector<pid_t> only;
    if (partial) {
        // With processes {1, 5, 9, 12}, seen_ {1, 5, 9} and peers_ {5}, the new ones are {12} and
        // the walk covers {5, 12}. Twice 2 is not above 4, so it stays partial.
        std::set_difference(processes.begin(), processes.end(), seen_.begin(), seen_.end(),
                            std::back_inserter(only));
        std::vector<pid_t> walked;
        std::set_union(only.begin(), only.end(), peers_.begin(), peers_.end(),
                       std::back_inserter(walked));
        only = std::move(walked);
        // When most processes are to be walked anyway, walking all costs no more, and the list
        // stays well inside what one argument may hold (128 KiB).
        if (only.size() > kMaxOnly || 2 * only.size() > processes.size()) partial = false;
    }

    // Declared outside the loop because the sections are views of the listing and are still parsed
    // after it.
    std::optional<Bytes> output;
    std::optional<std::string_view> text;
    std::map<pid_t, std::string_view> sections;
    std::vector<std::string> holdings;
    bool everyDaemonRead = false;
    for (;;) {
        output =
            system.runTool(portListerPath, arguments(distinct, partial, only), kPortListingCap);
        text = output && !output->empty() ? decodeUtf8(*output, kPortListingCap) : std::nullopt;
        if (!text || text->empty()) {
            forget();
            return tables;
        }
        sections = listingSections(*text);
        holdings.clear();
        everyDaemonRead = true;
        for (const pid_t daemon : distinct) {
            const auto section = sections.find(daemon);
            const std::optional<std::string_view> held =
                section == sections.end() ? std::nullopt : sectionHoldings(section->second);
            // A daemon without the line adds an empty text, which keeps holdings in step with
            // distinct; everyDaemonRead tells that case from a daemon that holds nothing.
            holdings.emplace_back(held.value_or(std::string_view()));
            everyDaemonRead = everyDaemonRead && held;
        }
        // New connections and objects of a daemon show on its side: then any process may hold
        // one, and the whole table is walked.
        if (partial && (!everyDaemonRead || holdings != holdings_)) {
            // The next round cannot come back here, so the lister runs at most twice a pass.
            partial = false;
            continue;
        }
        break;
    }
    // Still partial here means that all holdings matched the record. A whole walk reports a change
    // even when they are equal.
    unchanged_ = partial;
    if (everyDaemonRead) {
        known_ = true;
        daemons_ = distinct;
        holdings_ = std::move(holdings);
        seen_ = std::move(processes);
        peers_ = listedPeers(*text);
        // A whole walk sets 0. After 59 partial passes the count is 59, and 59 + 1 is not below
        // 60, so the next pass is whole.
        partialPasses_ = partial ? partialPasses_ + 1 : 0;
    } else {
        // Nothing to compare the next pass with.
        forget();
    }

    // Both daemons share most of their peers.
    std::unordered_map<pid_t, std::optional<std::string>> known;
    const PathLookup pathOnce = [&](pid_t pid) {
        auto found = known.find(pid);
        // A failed lookup is kept as well, so it is not repeated for the next daemon.
        if (found == known.end()) found = known.emplace(pid, system.processPath(pid)).first;
        return found->second;
    };
    for (std::size_t i = 0; i < daemons.size(); ++i) {
        const auto section = sections.find(daemons[i]);
        if (section != sections.end())
            tables[i] = parseMachSenders(section->second, daemons[i], pathOnce, ignored);
    }
    return tables;
}

}  // namespace sentrel
