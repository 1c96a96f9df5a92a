#include "SentrelXPC/Enumerator.h"

#include <syslog.h>

#include <algorithm>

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

Enumerator::Enumerator(EnumeratorConfig config) : config_(std::move(config)) {}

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

pid_t Enumerator::locateCameraAssistant() {
    return locateDaemon(state_.cameraAssistantProcess, config_.profile.cameraAssistantPaths);
}

// A pulse client shares objects with the pulse server, a native client with the media server
// itself: the microphone's senders are those of every daemon of the order that runs. The ones
// ahead of the audio daemon were just found not to run. The others are searched for only when
// the audio daemon is new or one of them has gone, so a steady server costs a pass no walk of
// the process table for a daemon that does not run (PulseAudio beside PipeWire's pulse server).
std::vector<pid_t> Enumerator::locateAudioServer() {
    const std::vector<std::string>& paths = config_.profile.audioDaemonPaths;
    const pid_t before = state_.coreAudioProcess;
    std::size_t at = 0;
    const pid_t core = locateDaemon(state_.coreAudioProcess, paths, &at);
    std::vector<pid_t> server;
    if (core != 0) {
        server.push_back(core);
        std::vector<pid_t> kept;
        bool gone = false;
        for (const pid_t known : state_.audioServerProcesses) {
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
    state_.audioServerProcesses = server;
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

pid_t Enumerator::knownCameraAssistant() {
    if (const pid_t pid =
            knownDaemon(state_.cameraAssistantProcess, config_.profile.cameraAssistantPaths))
        return pid;
    return locateCameraAssistant();
}

// The pass's server while its audio daemon still runs, less the members that have gone since
// (still recorded, so that the next lookup searches for them).
std::vector<pid_t> Enumerator::knownAudioServer() {
    const std::vector<std::string>& paths = config_.profile.audioDaemonPaths;
    if (knownDaemon(state_.coreAudioProcess, paths) == 0) return locateAudioServer();
    std::vector<pid_t> server{state_.coreAudioProcess};
    for (const pid_t member : state_.audioServerProcesses)
        if (member != state_.coreAudioProcess && knownDaemon(member, paths) != 0)
            server.push_back(member);
    return server;
}

CountTable Enumerator::machSenders(pid_t daemon) {
    return enumMachSenders(daemon, config_.portListerPath, config_.system,
                           config_.profile.ignoredProcs);
}

std::vector<CountTable> Enumerator::machSenders(const std::vector<pid_t>& daemons) {
    return enumMachSenders(daemons, config_.portListerPath, config_.system,
                           config_.profile.ignoredProcs);
}

CountTable Enumerator::audioSenders(const std::vector<pid_t>& server) {
    return serverSenders(machSenders(server), server);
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
    for (;;) {
        pass();
        config_.system.sleep(kBaselinePeriod);
    }
}

void Enumerator::pass() {
    std::lock_guard lock(mutex_);
    const pid_t assistant = state_.videoActive ? 0 : locateCameraAssistant();
    const std::vector<pid_t> server =
        state_.audioActive ? std::vector<pid_t>{} : locateAudioServer();
    // Both baselines from one walk of the process table (one table when a daemon is both).
    std::vector<pid_t> daemons;
    if (assistant) daemons.push_back(assistant);
    daemons.insert(daemons.end(), server.begin(), server.end());
    std::vector<CountTable> tables = walk_.senders(daemons, config_.portListerPath, config_.system,
                                                   config_.profile.ignoredProcs);
    if (assistant) state_.machSendersVideo = std::move(tables.front());
    if (!server.empty()) {
        tables.erase(tables.begin(), tables.begin() + (assistant ? 1 : 0));
        state_.machSendersAudio = serverSenders(tables, server);
        // An empty table kept can only be too low, never hide a stream; and with the server
        // holding what it held, no client has set up a new stream since.
        const bool noStreamsBefore = state_.userClients && state_.userClients->empty();
        if (!(noStreamsBefore && walk_.daemonsUnchanged()))
            state_.userClients = domainUserClients();
    }
}

void Enumerator::updateVideoStatus(bool active) {
    std::lock_guard lock(mutex_);
    state_.videoActive = active;
    if (active) return;
    // A stop takes a fresh baseline, as a pass does, and looks the daemon up as a pass does.
    if (const pid_t assistant = locateCameraAssistant())
        state_.machSendersVideo = machSenders(assistant);
    else
        logError(kNoCameraAssistant);
}

void Enumerator::updateAudioStatus(bool active) {
    std::lock_guard lock(mutex_);
    state_.audioActive = active;
    if (active) return;
    if (const std::vector<pid_t> server = locateAudioServer(); !server.empty()) {
        state_.machSendersAudio = audioSenders(server);
        state_.userClients = domainUserClients();
    }
}

ProcessList Enumerator::enumVideoProcs(bool polling, pid_t client) {
    std::lock_guard lock(mutex_);
    const pid_t assistant = knownCameraAssistant();
    if (assistant == 0) {
        logError(kNoCameraAssistant);
        return std::nullopt;
    }
    CountTable current = machSenders(assistant);
    std::vector<pid_t> candidates = grown(current, state_.machSendersVideo, client);
    walk_.remember(current);
    state_.machSendersVideo = std::move(current);

    if (!polling && candidates.empty()) {
        const pid_t frontmost = config_.system.frontmostApplication();
        if (frontmost != -1) candidates.push_back(frontmost);
    }
    return sample(candidates);
}

ProcessList Enumerator::enumAudioProcs(pid_t client) {
    std::lock_guard lock(mutex_);
    const std::vector<pid_t> server = knownAudioServer();
    if (server.empty()) {
        logError(kNoAudioDaemon);
        return std::nullopt;
    }
    CountTable senders = audioSenders(server);
    const std::vector<pid_t> senderCandidates = grown(senders, state_.machSendersAudio, client);
    walk_.remember(senders);
    state_.machSendersAudio = std::move(senders);

    CountTable clients = domainUserClients();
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
    std::lock_guard lock(mutex_);
    return state_;
}

}  // namespace sentrel
