#pragma once
// Finding V4L2 capture nodes and ALSA capture cards in sysfs and procfs, and reading whether
// they are in use, without opening a capture node.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Media.h"
#include "Platform/UniqueFd.h"

namespace platform::media::linux_detail {

struct ResolvedRoots {
    std::filesystem::path sysfs, procfs, asound, dev, udevData;
};
ResolvedRoots resolveRoots(const MediaSettings& settings);

struct CaptureNode {
    std::filesystem::path node;                          // the device node to watch
    std::vector<std::filesystem::path> substreamStatus;  // audio only
};

class LinuxCaptureDevice final : public CaptureDevice {
  public:
    MediaType type = MediaType::Video;
    std::string unique, name, maker;
    std::optional<InputSource> source;
    ObjectID id = 0;
    std::vector<CaptureNode> nodes;
    // Microphones: the ALSA card, or the sound server's source (node.name) for one that no
    // card stands for.
    std::optional<int> card;
    std::string graphSource;

    MediaType mediaType() const override { return type; }
    std::string uniqueID() const override { return unique; }
    std::string localizedName() const override { return name; }
    std::string manufacturer() const override { return maker; }
    std::optional<InputSource> activeInputSource() const override { return source; }
    std::optional<ObjectID> connectionID() const override { return id; }
};

// Cameras in node-number order, then microphones in card order. A device counts once its
// node is there (and, for a camera, readable, which is what watching it needs): the kernel
// makes the sysfs entry first, udev gives the node its access rights last.
std::vector<std::shared_ptr<LinuxCaptureDevice>> discoverVideo(const ResolvedRoots& roots);
std::vector<std::shared_ptr<LinuxCaptureDevice>> discoverAudio(const ResolvedRoots& roots);
std::shared_ptr<LinuxCaptureDevice> findDevice(const ResolvedRoots& roots, MediaType type,
                                               ObjectID id);

// Whether any process in the process table holds `node` open. Sets `error` and answers
// nullopt when the process table cannot be listed.
std::optional<bool> someProcessHolds(const std::filesystem::path& procfs,
                                     const std::filesystem::path& node, int& error);

// Whether any of the substreams runs; nullopt (with `error`) when none could be read.
struct AudioState {
    bool running = false;
    bool anyOpen = false;
};
// With `open`, the status files stay open between calls (one per substream, in the order of
// the device's nodes), which spares the polls their path walks; a file that fails is opened
// again next time.
struct OpenStatusFile {
    UniqueFd fd;
    // Only a file outside procfs (a test's fixture, written by renaming) can be replaced
    // under its name; procfs files are not looked at again.
    bool mayBeReplaced = true;
};
using OpenStatusFiles = std::vector<OpenStatusFile>;
std::optional<AudioState> readAudioState(const LinuxCaptureDevice& device, int& error,
                                         OpenStatusFiles* open = nullptr);

}  // namespace platform::media::linux_detail
