#pragma once
// What the sampler looks for: a process streaming from a camera. On Linux that shows as a
// mapping of a video capture node (the V4L2 streaming buffers), or as a dma-buf exported by
// the kernel's video buffer layer, which is how the media server hands camera frames on.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sentrel::signals {

// Character-device major number of video4linux nodes (/dev/video*).
inline constexpr unsigned kVideoDeviceMajor = 81;

// A file that counts as a capture node: matched by device and inode, or by its path where a
// layered file system shows mappings under the lower file's numbers.
struct StandInNode {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string path;  // canonical
};
std::optional<StandInNode> standInNode(const std::string& path);

// What one look at the process found.
struct CaptureEvidence {
    std::vector<std::string> mappedNodes;   // paths of mapped capture nodes
    std::vector<std::string> videoBuffers;  // exporters of held camera dma-bufs
    bool any() const { return !mappedNodes.empty() || !videoBuffers.empty(); }
};

// Looks once at the process's mappings and dma-buf descriptors. standIns are files that
// count as capture nodes (tests map a fixture file in place of /dev/video*). nullopt when the
// process's maps cannot be read (it has ended).
std::optional<CaptureEvidence> lookForCapture(pid_t pid, const std::vector<StandInNode>& standIns,
                                              const std::string& procRoot = "/proc");

// Whether a dma-buf's fdinfo names the kernel's video buffer layer as its exporter.
bool isVideoBufferInfo(std::string_view fdinfo);

struct SampleSummary {
    int samples = 0;
    int samplesWithCapture = 0;
    bool processEnded = false;
    std::vector<std::string> evidence;  // distinct findings, in the order first seen
};

// Looks every `interval` until it finds capture, `duration` has passed or the process has
// ended.
SampleSummary watchProcess(pid_t pid, std::chrono::milliseconds duration,
                           std::chrono::milliseconds interval,
                           const std::vector<StandInNode>& standIns,
                           const std::string& procRoot = "/proc");

}  // namespace sentrel::signals
