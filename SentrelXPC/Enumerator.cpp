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
pid_t Enumerator::locateDaemon(pid_t& recorded, const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        if (recorded != 0 && stillDaemon(recorded, path)) return recorded;
        if (const pid_t found = config_.system.findProcess(path)) return recorded = found;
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

pid_t Enumerator::locateAudioDaemon() {
    return locateDaemon(state_.coreAudioProcess, config_.profile.audioDaemonPaths);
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

pid_t Enumerator::knownAudioDaemon() {
    if (const pid_t pid = knownDaemon(state_.coreAudioProcess, config_.profile.audioDaemonPaths))
        return pid;
    return locateAudioDaemon();
}

CountTable Enumerator::machSenders(pid_t daemon) {
    return enumMachSenders(daemon, config_.portListerPath, config_.system,
                           config_.profile.ignoredProcs);
}

std::vector<CountTable> Enumerator::machSenders(const std::vector<pid_t>& daemons) {
    return enumMachSenders(daemons, config_.portListerPath, config_.system,
                           config_.profile.ignoredProcs);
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
    const pid_t daemon = state_.audioActive ? 0 : locateAudioDaemon();
    // Both baselines from one walk of the process table (one table when both daemons are the
    // same process).
    std::vector<pid_t> daemons;
    if (assistant) daemons.push_back(assistant);
    if (daemon) daemons.push_back(daemon);
    std::vector<CountTable> tables = machSenders(daemons);
    if (assistant) state_.machSendersVideo = std::move(tables.front());
    if (daemon) {
        state_.machSendersAudio = std::move(tables.back());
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
    if (const pid_t daemon = locateAudioDaemon()) {
        state_.machSendersAudio = machSenders(daemon);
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
    state_.machSendersVideo = std::move(current);

    if (!polling && candidates.empty()) {
        const pid_t frontmost = config_.system.frontmostApplication();
        if (frontmost != -1) candidates.push_back(frontmost);
    }
    return sample(candidates);
}

ProcessList Enumerator::enumAudioProcs(pid_t client) {
    std::lock_guard lock(mutex_);
    const pid_t daemon = knownAudioDaemon();
    if (daemon == 0) {
        logError(kNoAudioDaemon);
        return std::nullopt;
    }
    CountTable senders = machSenders(daemon);
    const std::vector<pid_t> senderCandidates = grown(senders, state_.machSendersAudio, client);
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
