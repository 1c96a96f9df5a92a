#pragma once
// Which processes share how many of a daemon's kernel objects, from the port lister's
// listing: one line per shared object, the other process's id in the first parentheses.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SentrelXPC/EnumeratorSystem.h"

namespace sentrel {

// Process id to count (at least 1); absent means 0.
using CountTable = std::map<pid_t, std::uint32_t>;

// At 100 bytes a line this is about 40,000 shared objects, far beyond any real daemon;
// what lies past it is dropped, which can only shorten the table.
inline constexpr std::size_t kPortListingCap = 4 * 1024 * 1024;

using PathLookup = std::function<std::optional<std::string>(pid_t)>;

// Counts the listing's lines per named process, leaving out the daemon itself, processes
// without an executable path and those whose path is in ignored.
CountTable parseMachSenders(std::string_view listing, pid_t daemon, const PathLookup& pathOf,
                            const std::vector<std::string>& ignored);

// Runs the port lister ("-p <daemon>") and parses what it printed; empty when it cannot run,
// prints nothing or prints something other than UTF-8.
CountTable enumMachSenders(pid_t daemon, const std::string& portListerPath,
                           const EnumeratorSystem& system, const std::vector<std::string>& ignored);

}  // namespace sentrel
