#include "SentrelXPC/HelperPrograms.h"

#include <sys/stat.h>
#include <syslog.h>

#include <filesystem>

#include "Platform/Bundle.h"
#include "Platform/FileIO.h"
#include "Shared/Format.h"
#include "Shared/Logging.h"

namespace sentrel {

std::string helperProgramPath(const char* name) {
    const std::optional<platform::Bundle>& service = platform::Bundle::main();
    if (!service) {
        logMsg(LOG_ERR, sformat("failed to find the helper %@: no service bundle", name));
        return {};
    }
    // <agent>.app/Contents/XPCServices/<service>.xpc -> <agent>.app/Contents/Helpers/<name>
    const std::filesystem::path path =
        service->path().parent_path().parent_path() / "Helpers" / name;
    // Root runs these programs, so they and every folder above them must be root's alone; a
    // service binary hard-linked into a user's folder would otherwise run the user's "helpers".
    if (!platform::rootsAlonePath(path)) {
        logMsg(LOG_ERR, sformat("refusing to run %@: it or a folder above it is not root's alone",
                                path.string()));
        return {};
    }
    return path.string();
}

}  // namespace sentrel
