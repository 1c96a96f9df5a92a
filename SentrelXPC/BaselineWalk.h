#pragma once
// The baseline pass's walk of the process table, made cheap on an idle machine: the port lister
// walks every process the first time, and afterwards only the processes that are new since the
// last pass and those that shared anything with a daemon then, while the daemons hold the same
// objects as at the last pass. Why that cannot hide a process: docs/performance.md ("The
// baseline pass walks what may have changed").

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "SentrelXPC/EnumeratorSystem.h"
#include "SentrelXPC/MachSenders.h"

namespace sentrel {

class BaselineWalk {
  public:
    // Even with nothing changed the whole table is walked again after this many passes (half
    // an hour), so that a process that took up an object the daemon already held, and that no
    // query has named since, counts again.
    static constexpr int kPassesPerFullWalk = 60;

    // The daemons' tables for one pass, in the order given, each as enumMachSenders would give
    // it; empty tables when the lister cannot run. Without a way to list processes in system,
    // every pass walks the whole table.
    std::vector<CountTable> senders(const std::vector<pid_t>& daemons,
                                    const std::string& portListerPath,
                                    const EnumeratorSystem& system,
                                    const std::vector<std::string>& ignored);

    // A query's whole walk named these processes: the next pass walks them too, so that what
    // a query learnt is not lost to the pass's baseline.
    void remember(const CountTable& named);

    // Whether the last senders() call found every daemon holding what it held at the pass
    // before: nothing connected to them or was handed out by them since.
    bool daemonsUnchanged() const { return unchanged_; }

  private:
    // The lister's arguments; only is empty for a walk of the whole table.
    static std::vector<std::string> arguments(const std::vector<pid_t>& daemons, bool partial,
                                              const std::vector<pid_t>& only);
    void forget();

    // What the last walk learnt; valid while known_.
    bool known_ = false;
    std::vector<pid_t> daemons_;         // distinct, in the order asked
    std::vector<std::string> holdings_;  // each daemon's "holds" line
    std::vector<pid_t> seen_;            // ascending: every process on the machine then
    std::vector<pid_t> peers_;           // ascending: every process the listing named
    int partialPasses_ = 0;
    bool unchanged_ = false;
};

// The "holds" line of a daemon's section (the line after its header); nullopt when it has none.
std::optional<std::string_view> sectionHoldings(std::string_view section);
// Every process id a listing names in its lines' first parentheses, ascending, once each.
std::vector<pid_t> listedPeers(std::string_view listing);

}  // namespace sentrel
