#pragma once
// A sysfs, ALSA procfs, dev and udev tree with one built-in USB camera (plus its metadata
// node), a platform camera without a USB parent, a built-in microphone card, a USB headset's
// microphone card and a playback-only card. The process table stays the real /proc, so real
// child processes can hold the fixture nodes open. Cameras can be plugged in and out later.

#include <filesystem>
#include <string>

#include "Platform/Media.h"

namespace sentrel::test {

struct MediaFixtureTree {
    // Builds the tree below root.
    explicit MediaFixtureTree(const std::filesystem::path& root);

    // A USB camera /dev/videoN appearing as the kernel and udev make it: sysfs entry and
    // udev's record first, then the node. Returns the node.
    std::filesystem::path plugCamera(int n, const std::string& name) const;
    // Its node going, then its sysfs entry and record.
    void unplugCamera(int n) const;
    // Replaces a status (or any) file at once, as procfs makes a file afresh for each reader:
    // a poll never sees it empty or half written.
    static void writeAtomically(const std::filesystem::path& path, const std::string& text);

    std::filesystem::path root;
    platform::media::MediaSettings settings;
    std::filesystem::path cameraNode;       // dev/video0, "FaceTime HD Camera" by "Apple Inc."
    std::filesystem::path otherCameraNode;  // dev/video2, "vivid-000-vid-cap"
    std::filesystem::path micNode;          // dev/snd/pcmC0D0c of card 0
    std::filesystem::path micStatus;        // its substream's status file
    std::filesystem::path headsetNode;      // dev/snd/pcmC2D0c of card 2, "USB Headset"
    std::filesystem::path headsetStatus;
    static constexpr platform::media::ObjectID kCamera = platform::media::kVideoObjectBase;
    static constexpr platform::media::ObjectID kOtherCamera = platform::media::kVideoObjectBase + 2;
    static constexpr platform::media::ObjectID kMic = platform::media::kAudioObjectBase;
    static constexpr platform::media::ObjectID kHeadset = platform::media::kAudioObjectBase + 2;
};

}  // namespace sentrel::test
