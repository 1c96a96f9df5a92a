#include "Platform/linux/SoundServerRegistry.h"

#include "Platform/ConsoleUser.h"
#include "Platform/Users.h"
#include "Platform/linux/AlsaCaptureHandles.h"

namespace platform {

namespace {

std::string creator(pid_t pid, const std::string& name) {
    return "pid " + std::to_string(pid) + ", " + name;
}

}  // namespace

std::function<void(const std::string&)> SoundServerRegistry::reportOncePerChange(
    std::function<void(const std::string&)> log) {
    return [log = std::move(log), last = std::string()](const std::string& message) mutable {
        if (message == last || !log) return;
        last = message;
        log("sound server not asked: " + message);
    };
}

SoundServerRegistry::Settings SoundServerRegistry::consoleUserSettings(
    std::function<void(const std::string&)> logError) {
    Settings settings;
    settings.location = []() -> std::optional<pulse::ServerLocation> {
        ConsoleUser console = consoleUser();
        if (!console.user) return std::nullopt;
        auto account = accountForUid(console.uid);
        if (!account) return std::nullopt;
        return pulse::ServerLocation{console.uid, "/run/user/" + std::to_string(console.uid),
                                     account->home};
    };
    settings.report = reportOncePerChange(std::move(logError));
    return settings;
}

SoundServerRegistry::Settings SoundServerRegistry::forRuntimeFolder(
    uid_t uid, std::filesystem::path runtimeDir, std::filesystem::path home) {
    Settings settings;
    settings.location = [=]() -> std::optional<pulse::ServerLocation> {
        return pulse::ServerLocation{uid, runtimeDir, home};
    };
    return settings;
}

RegistryHandle SoundServerRegistry::rootDomain() {
    std::vector<std::string> texts;
    if (auto location = settings_.location ? settings_.location() : std::nullopt) {
        std::string error;
        if (auto streams = pulse::listCaptureStreams(*location, settings_.timeout, error)) {
            for (const auto& stream : *streams) texts.push_back(creator(stream.pid, stream.name));
        } else if (settings_.report) {
            settings_.report(error);
        }
    }
    for (const auto& handle : alsaCaptureHandles(settings_.procRoot, settings_.alsaDeviceDir))
        texts.push_back(creator(handle.pid, handle.name));

    std::lock_guard lock(mutex_);
    RegistryHandle root = next_++;
    roots_[root] = std::move(texts);
    return root;
}

std::optional<std::vector<RegistryHandle>> SoundServerRegistry::children(RegistryHandle entry) {
    std::lock_guard lock(mutex_);
    auto root = roots_.find(entry);
    if (root == roots_.end()) return std::nullopt;
    std::vector<RegistryHandle> handles;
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
    roots_.erase(handle);
    children_.erase(handle);
}

std::size_t SoundServerRegistry::openHandles() const {
    std::lock_guard lock(mutex_);
    return roots_.size() + children_.size();
}

std::shared_ptr<Registry> systemRegistry(std::function<void(const std::string&)> logError) {
    return std::make_shared<SoundServerRegistry>(
        SoundServerRegistry::consoleUserSettings(std::move(logError)));
}

}  // namespace platform
