/*
 * Decides which candidate processes are doing capture work by running a sampler on them and
 * searching its output for a marker. The sampler also leaves report files behind, so after a
 * readable sample the report folder is searched and matching files are deleted. A file must pass
 * two tests first: its name must have the report form for that executable, and its owner, type,
 * links and mode must fit. The verdict comes from the captured output and never from a report
 * file.
 */
#include "SentrelXPC/Sampling.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "Platform/UniqueDir.h"
#include "Platform/UniqueFd.h"
#include "Platform/Utf8.h"
#include "SentrelXPC/ToolText.h"
#include "Shared/Format.h"

namespace sentrel {

namespace {

// "/opt/cam/" gives "cam". "/" gives an empty name, which isSampleReportName rejects, so nothing
// is deleted for it.
std::string lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// True for empty text as well; the callers pass slices of fixed length.
bool allOf(std::string_view text, bool (*accept)(char)) {
    return std::all_of(text.begin(), text.end(), accept);
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isLowerLetter(char c) {
    return c >= 'a' && c <= 'z';
}

// The sampler's own files only: made by it as root, exclusively, with mode 0600. Another
// user's file, a link or a second name for a file is never the sampler's report.
bool isSamplersFile(const struct stat& info) {
    // The mask 07777 includes the set-id and sticky bits, so a file with mode 04600 is refused as
    // well.
    return S_ISREG(info.st_mode) && info.st_uid == geteuid() && info.st_nlink == 1 &&
           (info.st_mode & 07777) == 0600;
}

}  // namespace

// The name is taken apart from its end: first the suffix, then a tail of fixed length. Underscores
// or digits in the executable's own name therefore cannot shift the parts.
bool isSampleReportName(std::string_view name, std::string_view executableFileName) {
    const std::string_view suffix = kSampleReportSuffix;
    if (executableFileName.empty() || name.size() < suffix.size() ||
        name.substr(name.size() - suffix.size()) != suffix)
        return false;
    name.remove_suffix(suffix.size());
    // "_YYYY-MM-DD_HHMMSS_abcd" after the executable's name.
    constexpr std::size_t kTail = 1 + 10 + 1 + 6 + 1 + 4;
    // At least one character must be left in front of the tail for the executable's name.
    if (name.size() <= kTail) return false;
    const std::string_view tail = name.substr(name.size() - kTail);
    const std::string_view base = name.substr(0, name.size() - kTail);
    // The tail has 23 characters: separators at 0, 5, 8, 11 and 18, digits between them, and
    // letters from 19 to 22. Only the form is tested, so a month of 99 would pass.
    const bool form = tail[0] == '_' && allOf(tail.substr(1, 4), isDigit) && tail[5] == '-' &&
                      allOf(tail.substr(6, 2), isDigit) && tail[8] == '-' &&
                      allOf(tail.substr(9, 2), isDigit) && tail[11] == '_' &&
                      allOf(tail.substr(12, 6), isDigit) && tail[18] == '_' &&
                      allOf(tail.substr(19, 4), isLowerLetter);
    return form && base.find(executableFileName) != std::string_view::npos;
}

void deleteSampleFile(const std::string& path, const std::filesystem::path& reportFolder,
                      const EnumeratorSystem& system) {
    const std::string fileName = lastPathComponent(path);
    // Everything below acts relative to this descriptor, so a folder swapped in by name
    // later changes nothing.
    const platform::UniqueFd folder(
        open(reportFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The listing gets a duplicate of the descriptor, so folder stays open for the checks and
    // deletions after the listing is closed.
    platform::UniqueDir listing = platform::openDirectory(
        platform::UniqueFd(folder ? fcntl(folder.get(), F_DUPFD_CLOEXEC, 0) : -1));
    if (!listing) {
        const int error = errno;
        system.log(LOG_ERR, sformat("failed to enumerate files in /tmp, %@", std::strerror(error)));
        return;
    }
    // All names are read before anything is deleted, since removing entries while readdir walks a
    // folder leaves it open which ones it still returns.
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error; errno tells them apart only if it
        // was cleared before the call.
        errno = 0;
        const dirent* entry = readdir(listing.get());
        if (entry == nullptr) break;
        names.emplace_back(entry->d_name);
    }
    // Saved at once, because closing the listing may change errno.
    const int listError = errno;
    listing.reset();
    // After a failed read the names gathered so far are not used, and nothing is deleted.
    if (listError != 0) {
        system.log(LOG_ERR,
                   sformat("failed to enumerate files in /tmp, %@", std::strerror(listError)));
        return;
    }
    for (const std::string& name : names) {
        if (!isSampleReportName(name, fileName)) continue;
        struct stat info {};
        std::optional<std::string> error;
        if (fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            error = std::strerror(errno);
        } else if (!isSamplersFile(info)) {
            continue;
        } else if (unlinkat(folder.get(), name.c_str(), 0) != 0) {
            // By name relative to the folder, without following. In the sticky /tmp nobody
            // but root can swap a name of root's for something else meanwhile.
            error = std::strerror(errno);
        }
        if (error) {
            system.log(LOG_ERR, sformat("failed to delete %@ (%@)",
                                        platform::utf8::displayText(name), *error));
            break;
        }
    }
}

// A candidate whose path cannot be found, or whose sample is missing, empty or not UTF-8, is left
// out of the result.
std::vector<pid_t> sampleCandidates(const std::vector<pid_t>& candidates,
                                    const SamplingSetup& setup) {
    std::vector<pid_t> confirmed;
    for (const pid_t candidate : candidates) {
        const std::optional<std::string> path = setup.system.processPath(candidate);
        if (!path || path->empty()) continue;

        if (!setup.profile.faceTimePath.empty() && *path == setup.profile.faceTimePath) {
            const std::optional<OSVersionRecord> version = setup.system.osVersion();
            // An unknown version counts as 0. With a limit of 3, minor version 3 is confirmed
            // without sampling, while 2 or an unknown version is sampled like any other candidate.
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

        // Runs before the marker is looked for, so the reports of candidates that turn out
        // unconfirmed are removed too.
        deleteSampleFile(*path, setup.reportFolder, setup.system);
        if (text->find(kCaptureWorkMarker) != std::string_view::npos)
            confirmed.push_back(candidate);
    }
    return confirmed;
}

}  // namespace sentrel
