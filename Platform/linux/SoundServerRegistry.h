#pragma once
// The registry the microphone's user-client signal walks, on Linux: the root domain's
// children are the capture streams that the console user's sound server reports, one per
// stream, and the open handles on ALSA capture nodes, one per descriptor. Each child's creator
// text reads "pid <pid>, <name>".

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Registry.h"
#include "Platform/linux/PulseConnection.h"

namespace platform {

class SoundServerRegistry : public Registry {
  public:
    struct Settings {
        // Whose sound server to ask, looked up afresh on every walk; nullopt when nobody is
        // at the console (the walk then lists ALSA handles only).
        std::function<std::optional<pulse::ServerLocation>()> location;
        std::string procRoot = "/proc";
        std::string alsaDeviceDir = "/dev/snd";
        // Each exchange with the server (four per walk); a hung server costs at most this.
        std::chrono::milliseconds timeout{1000};
        // Told when the server cannot be asked (the walk goes on without its streams).
        std::function<void(const std::string&)> report;
    };

    explicit SoundServerRegistry(Settings settings) : settings_(std::move(settings)) {}

    // The installed service's: seat0's active user, the server under /run/user/<uid>, the
    // cookie under the home folder from the password database; why the server could not be
    // asked goes to logError.
    static Settings consoleUserSettings(std::function<void(const std::string&)> logError);
    // A report that says "sound server not asked: <why>" once per change of the reason, not
    // on every walk.
    static std::function<void(const std::string&)> reportOncePerChange(
        std::function<void(const std::string&)> log);
    // A server on a given runtime folder (tests run a private one).
    static Settings forRuntimeFolder(uid_t uid, std::filesystem::path runtimeDir,
                                     std::filesystem::path home);

    // Takes the snapshot that the children stand for.
    RegistryHandle rootDomain() override;
    std::optional<std::vector<RegistryHandle>> children(RegistryHandle entry) override;
    std::optional<std::string> creatorText(RegistryHandle child) override;
    void release(RegistryHandle handle) override;

    // Handles handed out and not yet released.
    std::size_t openHandles() const;

  private:
    Settings settings_;
    mutable std::mutex mutex_;
    RegistryHandle next_ = 1;
    std::map<RegistryHandle, std::vector<std::string>> roots_;  // root -> its children's texts
    std::map<RegistryHandle, std::string> children_;
};

}  // namespace platform
