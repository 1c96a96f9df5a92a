/*
 * Turns one look at the media server and the ALSA devices into a two-level tree of handles.
 * rootDomain() gathers the texts under a new root, children() gives each text a handle, and
 * creatorText() reads it back, so a walk sees one snapshot however the streams change meanwhile.
 * setServerPeers() has to come before the rootDomain() that should use its table. mutex_ guards
 * the maps and the handle counter, but is not held while the server or the devices are asked.
 */
#include "Platform/linux/SoundServerRegistry.h"

#include "Platform/linux/AlsaCaptureHandles.h"
#include "Platform/linux/MediaGraphQuery.h"
#include "Platform/linux/ServerClientClaims.h"

namespace platform {

namespace {

std::string creator(pid_t pid, const std::string& name) {
    return "pid " + std::to_string(pid) + ", " + name;
}

}  // namespace

SoundServerRegistry::Settings SoundServerRegistry::consoleUserSettings(std::string helperPath) {
    Settings settings;
    // The console user is looked up on each query, so a walk after a change of user asks the new
    // user's server.
    settings.graph = [helperPath](std::string& error) -> std::optional<media::GraphReport> {
        const std::optional<media::MediaGraphUser> user = media::consoleMediaGraphUser();
        if (!user) {
            error = "nobody is at the console";
            return std::nullopt;
        }
        return media::askMediaGraph(helperPath, *user, media::kMediaGraphLimit, error);
    };
    return settings;
}

SoundServerRegistry::Settings SoundServerRegistry::forRuntimeFolder(
    uid_t uid, gid_t gid, std::filesystem::path runtimeDir, std::string helperPath) {
    Settings settings;
    settings.graph = [=](std::string& error) {
        return media::askMediaGraph(helperPath, {uid, gid, runtimeDir}, media::kMediaGraphLimit,
                                    error);
    };
    return settings;
}

RegistryHandle SoundServerRegistry::rootDomain() {
    std::map<pid_t, std::map<pid_t, std::uint32_t>> peers;
    {
        std::lock_guard lock(mutex_);
        // Takes the table and leaves an empty one, so a table serves one walk. A later walk
        // without a new table leaves the streams with the pids the server reported.
        peers.swap(serverPeers_);
    }
    std::vector<std::string> texts;
    std::map<pid_t, std::uint32_t> onConnections;
    if (settings_.graph) {
        std::string error;
        if (const std::optional<media::GraphReport> graph = settings_.graph(error)) {
            const std::vector<media::CaptureStream> streams =
                media::streamsOfClaimedClients(*graph, peers);
            // A stream counts while it runs: one idle or absent at the baseline and running
            // now is new, however long its client has been connected.
            for (std::size_t i = 0; i < streams.size(); ++i) {
                const media::CaptureStream& stream = streams[i];
                if (stream.kind != media::StreamKind::Audio || !stream.running || stream.pid <= 0)
                    continue;
                texts.push_back(creator(stream.pid, stream.name));
                // streams is a copy of graph->streams in the same order with only pids changed, so
                // index i compares before and after. Two running audio streams moved from daemon
                // 900 to client 4321 make this count 2 for 4321.
                if (stream.pid != graph->streams[i].pid) ++onConnections[stream.pid];
            }
            if (settings_.report) settings_.report({});
        } else if (settings_.report) {
            settings_.report(error);
        }
    }
    for (const auto& handle : alsaCaptureHandles(settings_.procRoot, settings_.alsaDeviceDir))
        texts.push_back(creator(handle.pid, handle.name));

    std::lock_guard lock(mutex_);
    // Replaces the counts of the previous walk, so a failed query leaves none.
    onConnections_ = std::move(onConnections);
    RegistryHandle root = next_++;
    roots_[root] = std::move(texts);
    return root;
}

void SoundServerRegistry::setServerPeers(std::map<pid_t, std::map<pid_t, std::uint32_t>> peers) {
    std::lock_guard lock(mutex_);
    serverPeers_ = std::move(peers);
}

std::map<pid_t, std::uint32_t> SoundServerRegistry::streamsOnServerConnections() const {
    std::lock_guard lock(mutex_);
    return onConnections_;
}

std::optional<std::vector<RegistryHandle>> SoundServerRegistry::children(RegistryHandle entry) {
    std::lock_guard lock(mutex_);
    auto root = roots_.find(entry);
    if (root == roots_.end()) return std::nullopt;
    std::vector<RegistryHandle> handles;
    // Each call makes new handles, even for the same root, and each needs its own release():
    // releasing the root leaves its children in place.
    for (const auto& text : root->second) {
        RegistryHandle child = next_++;
        children_[child] = text;
        handles.push_back(child);
    }
    return handles;
}

std::optional<std::string> SoundServerRegistry::creatorText(RegistryHandle child) {
    std::lock_guard lock(mutex_);
    auto found = children_.find(child);
    if (found == children_.end()) return std::nullopt;
    return found->second;
}

void SoundServerRegistry::release(RegistryHandle handle) {
    std::lock_guard lock(mutex_);
    // Roots and children draw on the same counter, so a handle is in at most one of the two maps.
    roots_.erase(handle);
    children_.erase(handle);
}

std::size_t SoundServerRegistry::openHandles() const {
    std::lock_guard lock(mutex_);
    return roots_.size() + children_.size();
}

}  // namespace platform
