/*
 * Searches a ready-made graph report for a process's running camera stream and, separately, vets a
 * helper program in this executable's own folder; neither function keeps state.
 */
#include "SentrelXPC/tools/GraphCapture.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

#include "Platform/FileIO.h"

namespace sentrel::signals {

std::optional<std::string> cameraStreamOf(const platform::media::GraphReport& report, pid_t pid) {
    using namespace platform::media;
    // No stream with a zero or negative pid may match, whatever the caller passes.
    if (pid <= 0) return std::nullopt;
    for (const CaptureStream& stream : report.streams) {
        if (stream.pid == pid && stream.kind == StreamKind::Video && stream.running &&
            stream.source == LinkedSource::Camera)
            return "running video capture stream " + stream.name +
                   " linked to a camera in the media server's graph";
    }
    return std::nullopt;
}

std::optional<std::string> siblingHelper(const std::string& name) {
    char self[PATH_MAX];
    if (!::realpath("/proc/self/exe", self)) return std::nullopt;
    // The name must be relative: an absolute path would replace the folder in this join.
    const std::filesystem::path path = std::filesystem::path(self).parent_path() / name;
    struct stat info {};
    const platform::FileCheck ours{SIZE_MAX, ::geteuid(), false, true};
    // lstat looks at the entry itself, so a symbolic link is checked as a link and not as its
    // target.
    if (::lstat(path.c_str(), &info) != 0 || !platform::passes(info, ours)) return std::nullopt;
    return path.string();
}

}  // namespace sentrel::signals
