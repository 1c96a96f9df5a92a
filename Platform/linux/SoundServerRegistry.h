#pragma once
// The registry the microphone's user-client signal walks, on Linux: the root domain's
// children are the audio capture streams running now in the console user's media server, one
// per stream, keyed by the process the server learnt from the client's socket (for the pulse
// server's streams, the client on its connection where the kernel confirms the clients'
// claims: Platform/linux/ServerClientClaims.h), and the open
// handles on ALSA capture nodes, one per descriptor. Each child's creator text reads
// "pid <pid>, <name>".
//
// The media server is asked by the media-graph helper, run as its user; the service never
// talks to a user's server itself.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Registry.h"
#include "Platform/linux/MediaGraphReport.h"

namespace platform {

class SoundServerRegistry : public Registry {
  public:
    struct Settings {
        // The media server's capture streams, asked afresh on every walk; nullopt with the
        // error set when it cannot be asked (the walk then lists ALSA handles only).
        std::function<std::optional<media::GraphReport>(std::string& error)> graph;
        std::string procRoot = "/proc";
        std::string alsaDeviceDir = "/dev/snd";
        // Told why when the media server cannot be asked (the walk goes on without its
        // streams), and an empty text when it answers.
        std::function<void(const std::string&)> report;
    };

    explicit SoundServerRegistry(Settings settings) : settings_(std::move(settings)) {}

    // The installed service's: seat0's active user, asked through the helper at helperPath.
    static Settings consoleUserSettings(std::string helperPath);
    // A server on a given runtime folder (tests run a private one).
    static Settings forRuntimeFolder(uid_t uid, gid_t gid, std::filesystem::path runtimeDir,
                                     std::string helperPath);

    // Takes the snapshot that the children stand for.
    RegistryHandle rootDomain() override;
    std::optional<std::vector<RegistryHandle>> children(RegistryHandle entry) override;
    std::optional<std::string> creatorText(RegistryHandle child) override;
    void release(RegistryHandle handle) override;
    void setServerPeers(std::map<pid_t, std::map<pid_t, std::uint32_t>> peers) override;
    std::map<pid_t, std::uint32_t> streamsOnServerConnections() const override;

    // Handles handed out and not yet released.
    std::size_t openHandles() const;

  private:
    Settings settings_;
    mutable std::mutex mutex_;
    RegistryHandle next_ = 1;
    std::map<RegistryHandle, std::vector<std::string>> roots_;  // root -> its children's texts
    std::map<RegistryHandle, std::string> children_;
    std::map<pid_t, std::map<pid_t, std::uint32_t>> serverPeers_;
    std::map<pid_t, std::uint32_t> onConnections_;
};

}  // namespace platform
