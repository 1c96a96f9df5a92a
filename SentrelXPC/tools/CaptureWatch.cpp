#include "SentrelXPC/tools/CaptureWatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <thread>

#include "Platform/UniqueDir.h"
#include "SentrelXPC/tools/ProcFiles.h"

namespace sentrel::signals {

namespace {

constexpr std::size_t kMaxMapsBytes = 32 * 1024 * 1024;

bool isVideoNode(const MapsEntry& entry) {
    // Mappings outside /dev/ are dropped before stat, so ordinary libraries cost no file lookup.
    if (entry.path.rfind("/dev/", 0) != 0) return false;
    struct stat st {};
    // The node must be the very file the mapping names, so a renamed path cannot mislead.
    if (::stat(entry.path.c_str(), &st) != 0) return false;
    // st_rdev is the device that the node stands for and must have the video major; st_dev and
    // st_ino identify the node file itself, which is what a mapping records.
    return S_ISCHR(st.st_mode) && major(st.st_rdev) == kVideoDeviceMajor &&
           st.st_ino == entry.inode && static_cast<std::uint64_t>(st.st_dev) == entry.device;
}

}  // namespace

std::optional<StandInNode> standInNode(const std::string& path) {
    // With a null buffer realpath allocates the result, which is freed below once copied. It
    // resolves links, because a mapping names the final file.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    StandInNode node;
    node.path = resolved;
    std::free(resolved);
    struct stat st {};
    if (::stat(node.path.c_str(), &st) != 0) return std::nullopt;
    node.device = static_cast<std::uint64_t>(st.st_dev);
    node.inode = st.st_ino;
    return node;
}

bool isVideoBufferInfo(std::string_view fdinfo) {
    for (std::size_t start = 0; start < fdinfo.size();) {
        // Without a newline find gives npos, and the minimum turns that into the end of the text.
        std::size_t end = std::min(fdinfo.find('\n', start), fdinfo.size());
        std::string_view line = fdinfo.substr(start, end - start);
        start = end + 1;
        if (line.rfind("exp_name:", 0) != 0) continue;
        line.remove_prefix(9);
        line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
        // The first exp_name line decides. "exp_name:", a tab and "videobuf2_vmalloc" lose the 9
        // label characters and the tab, and the rest matches by its prefix.
        return line.rfind("videobuf2", 0) == 0;
    }
    return false;
}

std::optional<CaptureEvidence> lookForCapture(pid_t pid, const std::vector<StandInNode>& standIns,
                                              const std::string& procRoot) {
    std::string dirName = procRoot + "/" + std::to_string(pid);
    // The open directory stays tied to this process: if it ends and its id is reused, reads
    // through the descriptor fail instead of showing the newcomer.
    platform::UniqueFd pidDir(::open(dirName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!pidDir) return std::nullopt;
    auto maps = readFileAt(pidDir.get(), "maps", kMaxMapsBytes);
    if (!maps) return std::nullopt;

    CaptureEvidence evidence;
    for (const MapsEntry& entry : parseMaps(*maps)) {
        // Either match is enough: device and inode find the file under another name, the path
        // finds it when those numbers differ.
        bool standIn = std::any_of(standIns.begin(), standIns.end(), [&](const StandInNode& node) {
            return (node.device == entry.device && node.inode == entry.inode) ||
                   node.path == entry.path;
        });
        // Capture buffers are commonly mapped one by one, so four mappings of /dev/video0 must
        // still give one entry.
        if ((standIn || isVideoNode(entry)) &&
            std::find(evidence.mappedNodes.begin(), evidence.mappedNodes.end(), entry.path) ==
                evidence.mappedNodes.end())
            evidence.mappedNodes.push_back(entry.path);
    }

    platform::UniqueDir fds = platform::openDirectory(
        platform::UniqueFd(::openat(pidDir.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    // What the mappings showed is already a result, so an fd folder that cannot be opened does not
    // discard it.
    if (!fds) return evidence;
    const int fdDirFd = ::dirfd(fds.get());
    while (dirent* entry = ::readdir(fds.get())) {
        if (entry->d_name[0] == '.') continue;
        auto link = readLinkAt(fdDirFd, entry->d_name);
        // Accepts both link forms that mark a dma-buf; other descriptors are skipped without
        // reading their fdinfo.
        if (!link || (link->rfind("/dmabuf:", 0) != 0 && *link != "anon_inode:dmabuf")) continue;
        std::string infoName = std::string("fdinfo/") + entry->d_name;
        auto info = readFileAt(pidDir.get(), infoName.c_str(), 4096);
        // Graphics drivers export dma-bufs too, so only the exporter's name tells a video buffer
        // apart.
        if (info && isVideoBufferInfo(*info)) {
            evidence.videoBuffers.push_back("video dma-buf on descriptor " +
                                            std::string(entry->d_name));
        }
    }
    return evidence;
}

SampleSummary watchProcess(pid_t pid, std::chrono::milliseconds duration,
                           std::chrono::milliseconds interval,
                           const std::vector<StandInNode>& standIns, const std::string& procRoot) {
    SampleSummary summary;
    auto deadline = std::chrono::steady_clock::now() + duration;
    auto note = [&](const std::string& finding) {
        if (std::find(summary.evidence.begin(), summary.evidence.end(), finding) ==
            summary.evidence.end())
            summary.evidence.push_back(finding);
    };
    // The deadline is tested after the look, so even a zero duration gives one sample. With 100 ms
    // and an interval of 40 ms, looks fall at about 0, 40, 80 and 100 ms, as the last sleep is cut
    // to the 20 ms left.
    for (;;) {
        auto look = lookForCapture(pid, standIns, procRoot);
        if (!look) {
            summary.processEnded = true;
            break;
        }
        ++summary.samples;
        if (look->any()) {
            ++summary.samplesWithCapture;
            for (const auto& path : look->mappedNodes) note("capture buffers mapped from " + path);
            for (const auto& buffer : look->videoBuffers) note(buffer);
            // Confirmed: the caller waits under its lock, so nothing more is looked for.
            break;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(interval, deadline - now));
    }
    return summary;
}

}  // namespace sentrel::signals
