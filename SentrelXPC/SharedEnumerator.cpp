// The installed service's enumerator: the Linux profile, the helper tools from the agent
// bundle (the frontmost query among them) and the system's registry.

#include <syslog.h>
#include <unistd.h>

#include "SentrelXPC/DaemonLookup.h"
#include "SentrelXPC/Enumerator.h"
#include "SentrelXPC/FrontmostQuery.h"
#include "SentrelXPC/HelperPrograms.h"
#include "Shared/Logging.h"

namespace sentrel {

namespace {

constexpr const char* kPortListerName = "sentrel-portlister";
constexpr const char* kSamplerName = "sentrel-sampler";

}  // namespace

EnumeratorInterface& sharedManager() {
    static Enumerator* const shared = [] {
        EnumeratorConfig config;
        config.profile = linuxProfile();
        config.portListerPath = helperProgramPath(kPortListerName);
        config.samplerPath = helperProgramPath(kSamplerName);
        config.registry =
            platform::systemRegistry([](const std::string& line) { logMsg(LOG_ERR, line); });
        config.system = supportLibrarySystem();
        // The daemons are per-user processes that share executables through links.
        const uid_t user = getuid();
        config.system.findProcess = [user](const std::string& path) {
            return findDaemonProcess(path, user);
        };
        config.system.frontmostApplication = [helper = helperProgramPath(kFrontmostHelperName)] {
            return frontmostApplication(helper);
        };
        return new Enumerator(std::move(config));
    }();
    return *shared;
}

}  // namespace sentrel
