#include "LoginItem/MediaRoots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "Platform/Bundle.h"
#include "Platform/FileIO.h"
#include "Platform/PropertyList.h"
#include "Shared/Format.h"
#include "Shared/Logging.h"

namespace sentrel {

namespace {

namespace plist = platform::plist;

// The file's bytes, read through one descriptor that follows no link, when the file and every
// folder above it are root's alone.
std::optional<std::string> readTrusted(const std::filesystem::path& file) {
    if (!platform::rootsAlonePath(file.parent_path())) return std::nullopt;
    platform::UniqueFd fd = platform::openFileNoFollow(file);
    // A settings file is a few hundred bytes; anything large is not one.
    return fd ? platform::readChecked(fd.get(), {64 * 1024 - 1, 0, false, true}) : std::nullopt;
}

void take(const plist::Dictionary& roots, const char* key, std::filesystem::path& into) {
    auto it = roots.find(key);
    if (it == roots.end() || !it->second.string()) return;
    const std::filesystem::path path(*it->second.string());
    if (path.is_absolute()) into = path;
}

}  // namespace

std::filesystem::path soundServerRuntimeFolder() {
    // The agent runs as the user in the user's session, whose environment names the folder.
    for (const char* name : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR"}) {
        const char* value = std::getenv(name);
        if (value && value[0] == '/') return value;
    }
    return std::filesystem::path("/run/user") / std::to_string(::getuid());
}

platform::media::MediaSettings mediaSettingsFrom(const std::filesystem::path& resourceFolder) {
    platform::media::MediaSettings settings;
    settings.soundServerRuntime = soundServerRuntimeFolder();
    const std::filesystem::path file = resourceFolder / kMediaRootsResource;
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) return settings;
    auto bytes = readTrusted(file);
    auto value = bytes ? plist::parse(*bytes) : std::nullopt;
    const plist::Dictionary* roots = value ? value->dictionary() : nullptr;
    if (!roots) {
        logMsg(LOG_ERR, sformat("ignoring %@: not root's alone, or no dictionary", file.string()));
        return settings;
    }
    take(*roots, "sysfs", settings.sysfs);
    take(*roots, "procfs", settings.procfs);
    take(*roots, "asound", settings.asound);
    take(*roots, "dev", settings.dev);
    take(*roots, "udevData", settings.udevData);
    take(*roots, "soundServerRuntime", settings.soundServerRuntime);
    return settings;
}

platform::media::MediaSettings agentMediaSettings() {
    const auto& bundle = platform::Bundle::main();
    if (!bundle) return {};
    return mediaSettingsFrom(bundle->resourcePath());
}

}  // namespace sentrel
