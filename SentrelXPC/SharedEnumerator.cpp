// The installed service's enumerator: the Linux profile, the helper tools from the agent
// bundle and the system's registry.

#include <unistd.h>

#include "SentrelXPC/DaemonLookup.h"
#include "SentrelXPC/Enumerator.h"
#include "SentrelXPC/HelperPrograms.h"

namespace sentrel {

namespace {

constexpr const char* kPortListerName = "sentrel-portlister";
constexpr const char* kSamplerName = "sentrel-sampler";

}  // namespace

EnumeratorInterface& sharedEnumerator() {
    static Enumerator* const shared = [] {
        EnumeratorConfig config;
        config.profile = linuxProfile();
        config.portListerPath = helperProgramPath(kPortListerName);
        config.samplerPath = helperProgramPath(kSamplerName);
        config.registry = platform::systemRegistry();
        config.system = supportLibrarySystem();
        // The daemons are per-user processes that share executables through links.
        const uid_t user = getuid();
        config.system.findProcess = [user](const std::string& path) {
            return findDaemonProcess(path, user);
        };
        config.system.isDaemonProcess = [](pid_t pid, const std::string& path) {
            return isDaemonProcess(pid, path);
        };
        return new Enumerator(std::move(config));
    }();
    return *shared;
}

}  // namespace sentrel
