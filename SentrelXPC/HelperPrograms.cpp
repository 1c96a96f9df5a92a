#include "SentrelXPC/HelperPrograms.h"

#include <sys/stat.h>
#include <syslog.h>

#include <filesystem>

#include "Platform/Bundle.h"
#include "Shared/Format.h"
#include "Shared/Logging.h"

namespace sentrel {

namespace {

// Root runs these programs, so they and every folder above them must be root's alone; a
// service binary hard-linked into a user's folder would otherwise run the user's "helpers".
bool trustedByRoot(const std::filesystem::path& path) {
    std::filesystem::path walked;
    for (const auto& part : path) {
        walked /= part;
        struct stat info {};
        if (lstat(walked.c_str(), &info) != 0) return false;
        if (S_ISLNK(info.st_mode)) return false;
        if (info.st_uid != 0) return false;
        const bool stickyFolder = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX);
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) && !stickyFolder) return false;
    }
    return true;
}

}  // namespace

std::string helperProgramPath(const char* name) {
    const std::optional<platform::Bundle>& service = platform::Bundle::main();
    if (!service) {
        logMsg(LOG_ERR, sformat("failed to find the helper %@: no service bundle", name));
        return {};
    }
    // <agent>.app/Contents/XPCServices/<service>.xpc -> <agent>.app/Contents/Helpers/<name>
    const std::filesystem::path path =
        service->path().parent_path().parent_path() / "Helpers" / name;
    if (!trustedByRoot(path)) {
        logMsg(LOG_ERR, sformat("refusing to run %@: it or a folder above it is not root's alone",
                                path.string()));
        return {};
    }
    return path.string();
}

}  // namespace sentrel
