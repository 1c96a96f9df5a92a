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

// A listing for several daemons ("-p <a> -p <b>") holds one section per daemon, headed by the
// line "target <pid>". Each daemon's section; a daemon without one is left out, and text before
// the first header belongs to none.
std::map<pid_t, std::string_view> listingSections(std::string_view listing);

// One port lister run for several daemons, and one for the same daemon asked twice: a table per
// daemon, in the order given, each as enumMachSenders would give it. A process's path is looked
// up once for all of them.
std::vector<CountTable> enumMachSenders(const std::vector<pid_t>& daemons,
                                        const std::string& portListerPath,
                                        const EnumeratorSystem& system,
                                        const std::vector<std::string>& ignored);

// One table for a server made of several daemons: each process's counts in the daemons' tables
// added up, the daemons themselves left out (they share with each other).
CountTable serverSenders(const std::vector<CountTable>& tables, const std::vector<pid_t>& server);

}  // namespace sentrel
