#include "SentrelXPC/Sampling.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "SentrelXPC/ToolText.h"
#include "Shared/Format.h"

namespace sentrel {

namespace {

std::string lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool isReportOf(std::string_view name, std::string_view fileName) {
    const std::string_view suffix = kSampleReportSuffix;
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix &&
           name.find(fileName) != std::string_view::npos;
}

// Why root must leave this entry alone, or nullopt when it is a plain file it may remove.
std::optional<std::string> refusal(int folder, const char* name) {
    struct stat info {};
    if (fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return std::strerror(errno);
    if (S_ISLNK(info.st_mode)) return "is a symbolic link";
    if (S_ISDIR(info.st_mode)) return "is a folder";
    if (!S_ISREG(info.st_mode)) return "is not a regular file";
    return std::nullopt;
}

}  // namespace

void deleteSampleFile(const std::string& path, const std::filesystem::path& reportFolder,
                      const EnumeratorSystem& system) {
    const std::string fileName = lastPathComponent(path);
    // Everything below acts relative to this descriptor, so a folder swapped in by name
    // later changes nothing.
    const int folder = open(reportFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int listed = folder < 0 ? -1 : fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR* listing = listed < 0 ? nullptr : fdopendir(listed);
    if (listing == nullptr) {
        const int error = errno;
        if (listed >= 0) close(listed);
        if (folder >= 0) close(folder);
        system.log(LOG_ERR, sformat("failed to enumerate files in /tmp, %@", std::strerror(error)));
        return;
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(listing);
        if (entry == nullptr) break;
        names.emplace_back(entry->d_name);
    }
    const int listError = errno;
    closedir(listing);
    if (listError != 0) {
        close(folder);
        system.log(LOG_ERR,
                   sformat("failed to enumerate files in /tmp, %@", std::strerror(listError)));
        return;
    }
    for (const std::string& name : names) {
        if (!isReportOf(name, fileName)) continue;
        std::optional<std::string> error = refusal(folder, name.c_str());
        // Removing by name relative to the folder, without following: if the name was swapped
        // for a link meanwhile, only the link goes.
        if (!error && unlinkat(folder, name.c_str(), 0) != 0) error = std::strerror(errno);
        if (error) {
            system.log(LOG_ERR, sformat("failed to delete %@ (%@)", name, *error));
            break;
        }
    }
    close(folder);
}

std::vector<pid_t> sampleCandidates(const std::vector<pid_t>& candidates,
                                    const SamplingSetup& setup) {
    std::vector<pid_t> confirmed;
    for (const pid_t candidate : candidates) {
        const std::optional<std::string> path = setup.system.processPath(candidate);
        if (!path || path->empty()) continue;

        if (!setup.profile.faceTimePath.empty() && *path == setup.profile.faceTimePath) {
            const std::optional<OSVersionRecord> version = setup.system.osVersion();
            const int minor = version ? version->minorVersion : 0;
            if (minor >= setup.profile.faceTimeUnsampledMinorVersion) {
                confirmed.push_back(candidate);
                continue;
            }
        }

        const std::optional<Bytes> output = setup.system.runTool(
            setup.samplerPath, {std::to_string(candidate), "1"}, kSampleOutputCap);
        if (!output || output->empty()) continue;
        const std::optional<std::string_view> text = decodeUtf8(*output, kSampleOutputCap);
        if (!text || text->empty()) continue;

        deleteSampleFile(*path, setup.reportFolder, setup.system);
        if (text->find(kCaptureWorkMarker) != std::string_view::npos)
            confirmed.push_back(candidate);
    }
    return confirmed;
}

}  // namespace sentrel
