// The installed service's enumerator: the Linux profile, the helper tools from the agent
// bundle (the frontmost query among them) and the system's registry.

#include <unistd.h>

#include "Platform/Processes.h"
#include "Platform/linux/SoundServerRegistry.h"
#include "SentrelXPC/DaemonLookup.h"
#include "SentrelXPC/Enumerator.h"
#include "SentrelXPC/FrontmostQuery.h"
#include "SentrelXPC/HelperPrograms.h"
#include "SentrelXPC/KernelIteratorLinks.h"
#include "SentrelXPC/UserClients.h"

namespace sentrel {

namespace {

constexpr const char* kPortListerName = "sentrel-portlister";
constexpr const char* kSamplerName = "sentrel-sampler";
constexpr const char* kMediaGraphName = "sentrel-mediagraph";

// The console user's media server, asked by the helper as that user.
std::shared_ptr<platform::Registry> consoleUserRegistry() {
    auto settings =
        platform::SoundServerRegistry::consoleUserSettings(helperProgramPath(kMediaGraphName));
    settings.report = soundServerFailureLog();
    return std::make_shared<platform::SoundServerRegistry>(std::move(settings));
}

}  // namespace

EnumeratorInterface& sharedManager() {
    static Enumerator* const shared = [] {
        EnumeratorConfig config;
        config.profile = linuxProfile();
        config.portListerPath = helperProgramPath(kPortListerName);
        config.samplerPath = helperProgramPath(kSamplerName);
        config.registry = consoleUserRegistry();
        config.system = supportLibrarySystem();
        // The daemons are per-user processes that share executables through links.
        const uid_t user = getuid();
        config.system.findProcess = [user](const std::string& path) {
            return findDaemonProcess(path, user);
        };
        config.system.frontmostApplication = [helper = helperProgramPath(kFrontmostHelperName)] {
            return frontmostApplication(helper);
        };
        config.system.isDaemonProcess = [](pid_t pid, const std::string& path) {
            return isDaemonProcess(pid, path);
        };
        config.system.listProcesses = [] { return platform::proc::listProcesses(); };
        // Made by the lister on its first run, kept for the service's life.
        config.system.runTool = withIteratorLinks(
            config.portListerPath, std::move(config.system.runTool),
            std::make_shared<KernelIteratorLinks>(config.portListerPath, config.system.log));
        return new Enumerator(std::move(config));
    }();
    return *shared;
}

}  // namespace sentrel
