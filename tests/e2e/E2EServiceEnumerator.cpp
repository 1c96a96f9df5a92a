// The enumerator of the end-to-end service build: the real Enumerator with the real helper
// programs and the real sound-server registry, pointed at the sound server the test started.
// Its settings come from "e2e-enumerator.plist" in the service bundle's Resources, written by
// the test before anything starts; this build is never shipped.
//
// Two things differ from the installed service, because a test machine has no camera:
// the sampler is told which fixture file stands for the capture node and which media server
// to ask, and the daemons are the test's own PipeWire servers (the pulse server runs the PipeWire
// executable, so a search by path cannot tell the two apart).

#include <unistd.h>

#include <memory>

#include "Platform/Bundle.h"
#include "Platform/PropertyList.h"
#include "Platform/linux/SoundServerRegistry.h"
#include "SentrelXPC/Enumerator.h"
#include "SentrelXPC/EnumeratorInterface.h"
#include "SentrelXPC/EnumeratorProfile.h"

namespace sentrel::test {

namespace {

namespace plist = platform::plist;

std::string text(const plist::Dictionary& d, const char* key) {
    auto it = d.find(key);
    return it != d.end() && it->second.string() ? *it->second.string() : std::string();
}

std::int64_t number(const plist::Dictionary& d, const char* key) {
    auto it = d.find(key);
    return it != d.end() ? it->second.integer().value_or(0) : 0;
}

Enumerator* make() {
    plist::Dictionary settings;
    if (const auto& bundle = platform::Bundle::main()) {
        auto value = plist::readFile(bundle->resourcePath() / "e2e-enumerator.plist");
        if (value && value->dictionary()) settings = *value->dictionary();
    }
    const std::string captureNode = text(settings, "captureNode");
    const std::string sampler = text(settings, "sampler");
    const pid_t mediaServer = static_cast<pid_t>(number(settings, "mediaServer"));
    const pid_t pulseServer = static_cast<pid_t>(number(settings, "pulseServer"));

    EnumeratorConfig config;
    config.profile = linuxProfile();
    config.portListerPath = text(settings, "portLister");
    config.samplerPath = sampler;
    config.registry = std::make_shared<platform::SoundServerRegistry>(
        platform::SoundServerRegistry::forRuntimeFolder(
            static_cast<uid_t>(number(settings, "soundServerUid")),
            static_cast<gid_t>(number(settings, "soundServerGid")),
            text(settings, "soundServerRuntime"), text(settings, "mediaGraph")));
    config.system = supportLibrarySystem();
    config.system.findProcess = [mediaServer, pulseServer](const std::string& path) -> pid_t {
        if (path == "/usr/bin/pipewire") return mediaServer;
        if (path == "/usr/bin/pipewire-pulse") return pulseServer;
        return 0;
    };
    // No window manager runs in the tests, so there is no frontmost application.
    config.system.frontmostApplication = [] { return 0; };
    // The sampler asks the test's media server, not the console user's.
    const std::string runtime = text(settings, "soundServerRuntime");
    auto run = config.system.runTool;
    config.system.runTool = [run, sampler, captureNode, runtime](
                                const std::string& path, const std::vector<std::string>& args,
                                std::size_t maxOutput) {
        if (path != sampler) return run(path, args, maxOutput);
        std::vector<std::string> withTestSettings = args;
        if (!captureNode.empty())
            withTestSettings.insert(withTestSettings.end(), {"--capture-node", captureNode});
        if (!runtime.empty())
            withTestSettings.insert(withTestSettings.end(), {"--media-runtime", runtime});
        return run(path, withTestSettings, maxOutput);
    };
    return new Enumerator(std::move(config));
}

}  // namespace

EnumeratorInterface& serviceEnumerator() {
    static Enumerator* const shared = make();
    return *shared;
}

}  // namespace sentrel::test
