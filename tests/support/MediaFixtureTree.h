#pragma once
// A sysfs, ALSA procfs, dev and udev tree with one built-in USB camera (plus its metadata
// node), a platform camera without a USB parent, a built-in microphone card and a playback-only
// card. The process table stays the real /proc, so real child processes can hold the fixture
// nodes open.

#include <filesystem>

#include "Platform/Media.h"

namespace sentrel::test {

struct MediaFixtureTree {
    // Builds the tree below root.
    explicit MediaFixtureTree(const std::filesystem::path& root);

    platform::media::MediaSettings settings;
    std::filesystem::path cameraNode;  // dev/video0, "FaceTime HD Camera" by "Apple Inc."
    std::filesystem::path micNode;     // dev/snd/pcmC0D0c of card 0
    std::filesystem::path micStatus;   // its substream's status file
    static constexpr platform::media::ObjectID kCamera = platform::media::kVideoObjectBase;
    static constexpr platform::media::ObjectID kOtherCamera = platform::media::kVideoObjectBase + 2;
    static constexpr platform::media::ObjectID kMic = platform::media::kAudioObjectBase;
};

}  // namespace sentrel::test
