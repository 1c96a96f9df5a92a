#include "SentrelXPC/Enumerator.h"

#include <syslog.h>

#include <algorithm>
#include <map>

#include "Platform/ThreadName.h"
#include "SentrelXPC/DaemonLookup.h"
#include "SentrelXPC/Sampling.h"
#include "SentrelXPC/UserClients.h"

namespace sentrel {

namespace {

constexpr const char* kNoCameraAssistant =
    "failed to find VDCAssistant/AppleCameraAssistant process";
constexpr const char* kNoAudioDaemon = "failed to find coreaudio process";

// Grown ids come in ascending order, as the tables keep them.
bool contains(const std::vector<pid_t>& ascending, pid_t id) {
    return std::binary_search(ascending.begin(), ascending.end(), id);
}

}  // namespace

struct Enumerator::Kind {
    const char* missing;
    std::vector<std::string> EnumeratorProfile::*paths;
    // The daemon found first in the order.
    pid_t EnumeratorState::*daemon;
    // The whole server, daemon first; none: the daemon alone is what the kind's senders share.
    std::vector<pid_t> EnumeratorState::*server;
    bool EnumeratorState::*active;
    std::optional<CountTable> EnumeratorState::*baseline;
    // A stop that finds no daemon says so.
    bool logsMissingOnStop;
    // The power-management user clients are part of the kind's baseline.
    bool userClients;
};

const Enumerator::Kind Enumerator::kVideo{
    kNoCameraAssistant,
    &EnumeratorProfile::cameraAssistantPaths,
    &EnumeratorState::cameraAssistantProcess,
    nullptr,
    &EnumeratorState::videoActive,
    &EnumeratorState::machSendersVideo,
    true,
    false,
};

const Enumerator::Kind Enumerator::kAudio{
    kNoAudioDaemon,
    &EnumeratorProfile::audioDaemonPaths,
    &EnumeratorState::coreAudioProcess,
    &EnumeratorState::audioServerProcesses,
    &EnumeratorState::audioActive,
    &EnumeratorState::machSendersAudio,
    false,
    true,
};

Enumerator::Enumerator(EnumeratorConfig config) : config_(std::move(config)) {}

Enumerator::~Enumerator() {
    {
        std::lock_guard lock(loopMutex_);
        stopping_ = true;
        loopWake_.notify_all();
    }
    // A pass under way finishes first; its programs run under their own time limit.
    if (loop_.joinable()) loop_.join();
}

void Enumerator::logError(const std::string& message) const {
    config_.system.log(LOG_ERR, message);
}

// The first daemon of the order that runs now: one that appears ahead of the recorded one
// (the pulse server started after the media server) takes over, and a recorded id counts only
// while it still runs that daemon.
pid_t Enumerator::locateDaemon(pid_t& recorded, const std::vector<std::string>& paths,
                               std::size_t* index) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (index) *index = i;
        if (recorded != 0 && stillDaemon(recorded, paths[i])) return recorded;
        if (const pid_t found = config_.system.findProcess(paths[i])) return recorded = found;
    }
    return recorded = 0;
}

bool Enumerator::stillDaemon(pid_t pid, const std::string& path) const {
    if (config_.system.isDaemonProcess) return config_.system.isDaemonProcess(pid, path);
    const std::optional<std::string> running = config_.system.processPath(pid);
    return running && *running == path;
}

// A pulse client shares objects with the pulse server, a native client with the media server
// itself: the microphone's senders are those of every daemon of the order that runs. The ones
// ahead of the audio daemon were just found not to run. The others are searched for only when
// the audio daemon is new or one of them has gone, so a steady server costs a pass no walk of
// the process table for a daemon that does not run (PulseAudio beside PipeWire's pulse server).
std::vector<pid_t> Enumerator::locate(const Kind& kind) {
    const std::vector<std::string>& paths = config_.profile.*kind.paths;
    const pid_t before = state_.*kind.daemon;
    std::size_t at = 0;
    const pid_t core = locateDaemon(state_.*kind.daemon, paths, &at);
    if (!kind.server) return core != 0 ? std::vector<pid_t>{core} : std::vector<pid_t>{};
    std::vector<pid_t> server;
    if (core != 0) {
        server.push_back(core);
        std::vector<pid_t> kept;
        bool gone = false;
        for (const pid_t known : state_.*kind.server) {
            if (known == core) continue;
            bool still = false;
            for (std::size_t i = at + 1; i < paths.size() && !still; ++i)
                still = stillDaemon(known, paths[i]);
            if (still)
                kept.push_back(known);
            else
                gone = true;
        }
        if (core == before && !gone) {
            server.insert(server.end(), kept.begin(), kept.end());
        } else {
            for (std::size_t i = at + 1; i < paths.size(); ++i) {
                pid_t member = 0;
                for (const pid_t known : kept)
                    if (stillDaemon(known, paths[i])) {
                        member = known;
                        break;
                    }
                if (member == 0) member = config_.system.findProcess(paths[i]);
                if (member != 0 && std::find(server.begin(), server.end(), member) == server.end())
                    server.push_back(member);
            }
        }
    }
    state_.*kind.server = server;
    return server;
}

// Between passes a request keeps the pass's daemon while that process still runs one of the
// daemons (a reused id does not), and looks again only otherwise.
pid_t Enumerator::knownDaemon(pid_t recorded, const std::vector<std::string>& paths) const {
    if (recorded == 0) return 0;
    for (const std::string& path : paths)
        if (stillDaemon(recorded, path)) return recorded;
    return 0;
}

// The pass's daemons while the first still runs, less the members that have gone since
// (still recorded, so that the next lookup searches for them).
std::vector<pid_t> Enumerator::known(const Kind& kind) {
    const std::vector<std::string>& paths = config_.profile.*kind.paths;
    const pid_t core = state_.*kind.daemon;
    if (knownDaemon(core, paths) == 0) return locate(kind);
    std::vector<pid_t> server{core};
    if (kind.server)
        for (const pid_t member : state_.*kind.server)
            if (member != core && knownDaemon(member, paths) != 0) server.push_back(member);
    return server;
}

std::vector<CountTable> Enumerator::machSenders(const std::vector<pid_t>& daemons) {
    return enumMachSenders(daemons, config_.portListerPath, config_.system,
                           config_.profile.ignoredProcs);
}

Enumerator::KindTables Enumerator::tablesOf(const Kind& kind, const std::vector<CountTable>& tables,
                                            const std::vector<pid_t>& daemons, bool askClients) {
    if (!kind.server) return {tables.empty() ? CountTable{} : tables.front(), {}};
    // What each process shares with the server's processes together, they left out. The
    // registry is shown the sections first, so it can give the pulse server's streams to its
    // clients; such a stream also counts as shared with the server.
    KindTables found{serverSenders(tables, daemons), {}};
    if (config_.registry) {
        std::map<pid_t, CountTable> peers;
        for (std::size_t i = 0; i < daemons.size() && i < tables.size(); ++i)
            peers[daemons[i]] = tables[i];
        config_.registry->setServerPeers(std::move(peers));
    }
    if (kind.userClients && askClients) found.clients = domainUserClients();
    if (config_.registry) {
        for (const auto& [pid, count] : config_.registry->streamsOnServerConnections())
            found.senders[pid] += count;
    }
    return found;
}

void Enumerator::takeBaseline(const Kind& kind, const std::vector<CountTable>& tables,
                              const std::vector<pid_t>& daemons, bool askClients) {
    KindTables found = tablesOf(kind, tables, daemons, askClients);
    state_.*kind.baseline = std::move(found.senders);
    if (kind.userClients && askClients) state_.userClients = std::move(found.clients);
}

CountTable Enumerator::domainUserClients() {
    if (!config_.registry) return {};
    return enumDomainUserClients(*config_.registry);
}

std::vector<pid_t> Enumerator::sample(const std::vector<pid_t>& candidates) {
    return sampleCandidates(
        candidates, {config_.samplerPath, config_.reportFolder, config_.profile, config_.system});
}

std::vector<pid_t> Enumerator::grown(const CountTable& current,
                                     const std::optional<CountTable>& baseline,
                                     pid_t client) const {
    std::vector<pid_t> ids;
    for (const auto& [pid, count] : current) {
        std::uint32_t before = 0;
        if (baseline) {
            const auto found = baseline->find(pid);
            if (found != baseline->end()) before = found->second;
        }
        if (count > before && pid != client) ids.push_back(pid);
    }
    return ids;
}

void Enumerator::start() {
    std::lock_guard lock(loopMutex_);
    if (stopping_) return;
    if (loop_.joinable()) {
        passDue_ = true;
        loopWake_.notify_one();
        return;
    }
    loop_ = std::thread([this] {
        platform::nameThisThread("baseline");
        runLoop();
    });
}

void Enumerator::runLoop() {
    for (;;) {
        {
            std::lock_guard lock(loopMutex_);
            if (stopping_) return;
            passDue_ = false;
        }
        pass();
        if (!pause(kBaselinePeriod)) return;
    }
}

bool Enumerator::pause(std::chrono::seconds period) {
    if (config_.system.sleep) {
        config_.system.sleep(period);
    } else {
        std::unique_lock lock(loopMutex_);
        loopWake_.wait_for(lock, period, [this] { return stopping_ || passDue_; });
    }
    std::lock_guard lock(loopMutex_);
    return !stopping_;
}

void Enumerator::pass() {
    MutexLock lock(mutex_);
    // The daemons' searches of one pass share one reading of the process table.
    const DaemonSearchScope searches;
    // Every idle kind's baseline from one walk of the process table (one table when a daemon
    // serves both).
    struct Idle {
        const Kind* kind;
        std::vector<pid_t> daemons;
    };
    std::vector<Idle> idle;
    std::vector<pid_t> daemons;
    for (const Kind* kind : {&kVideo, &kAudio}) {
        if (state_.*kind->active) continue;
        std::vector<pid_t> found = locate(*kind);
        if (found.empty()) continue;
        daemons.insert(daemons.end(), found.begin(), found.end());
        idle.push_back({kind, std::move(found)});
    }
    std::vector<CountTable> tables = walk_.senders(daemons, config_.portListerPath, config_.system,
                                                   config_.profile.ignoredProcs);
    // An empty table of streams kept can only be too low, never hide a stream; and with the
    // server holding what it held, no client has set up a new stream since.
    const bool askClients =
        !(state_.userClients && state_.userClients->empty() && walk_.daemonsUnchanged());
    auto next = tables.begin();
    for (const Idle& i : idle) {
        const auto end =
            next + std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(i.daemons.size()),
                                            tables.end() - next);
        takeBaseline(*i.kind, std::vector<CountTable>(next, end), i.daemons, askClients);
        next = end;
    }
}

void Enumerator::updateStatus(const Kind& kind, bool active) {
    MutexLock lock(mutex_);
    const DaemonSearchScope searches;
    state_.*kind.active = active;
    if (active) return;
    // A stop takes a fresh baseline, as a pass does, and looks the daemon up as a pass does.
    if (const std::vector<pid_t> daemons = locate(kind); !daemons.empty())
        takeBaseline(kind, machSenders(daemons), daemons);
    else if (kind.logsMissingOnStop)
        logError(kind.missing);
}

void Enumerator::updateVideoStatus(bool active) {
    updateStatus(kVideo, active);
}

void Enumerator::updateAudioStatus(bool active) {
    updateStatus(kAudio, active);
}

std::optional<std::vector<pid_t>> Enumerator::grownSenders(const Kind& kind, pid_t client,
                                                           CountTable* clients) {
    const DaemonSearchScope searches;
    const std::vector<pid_t> daemons = known(kind);
    if (daemons.empty()) {
        logError(kind.missing);
        return std::nullopt;
    }
    KindTables current = tablesOf(kind, machSenders(daemons), daemons);
    std::vector<pid_t> candidates = grown(current.senders, state_.*kind.baseline, client);
    walk_.remember(current.senders);
    state_.*kind.baseline = std::move(current.senders);
    if (clients) *clients = std::move(current.clients);
    return candidates;
}

ProcessList Enumerator::enumVideoProcs(bool polling, pid_t client) {
    MutexLock lock(mutex_);
    std::optional<std::vector<pid_t>> candidates = grownSenders(kVideo, client);
    if (!candidates) return std::nullopt;
    if (!polling && candidates->empty()) {
        const pid_t frontmost = config_.system.frontmostApplication();
        if (frontmost != -1) candidates->push_back(frontmost);
    }
    return sample(*candidates);
}

ProcessList Enumerator::enumAudioProcs(pid_t client) {
    MutexLock lock(mutex_);
    CountTable clients;
    const std::optional<std::vector<pid_t>> senders = grownSenders(kAudio, client, &clients);
    if (!senders) return std::nullopt;
    const std::vector<pid_t>& senderCandidates = *senders;

    const std::vector<pid_t> clientCandidates = grown(clients, state_.userClients, client);
    state_.userClients = std::move(clients);

    std::vector<pid_t> result;
    for (const pid_t pid : senderCandidates)
        if (contains(clientCandidates, pid)) result.push_back(pid);

    if (result.empty()) {
        if (senderCandidates.size() == 1) {
            result = senderCandidates;
        } else if (!config_.profile.assistantDaemonPath.empty()) {
            for (const pid_t pid : senderCandidates) {
                const std::optional<std::string> path = config_.system.processPath(pid);
                if (path && *path == config_.profile.assistantDaemonPath) {
                    result.push_back(pid);
                    break;
                }
            }
        }
    }
    if (result.size() == 1) return result;

    if (result.empty()) {
        const pid_t frontmost = config_.system.frontmostApplication();
        if (frontmost != -1) result.push_back(frontmost);
    }
    return sample(result);
}

EnumeratorState Enumerator::state() const {
    MutexLock lock(mutex_);
    return state_;
}

}  // namespace sentrel
