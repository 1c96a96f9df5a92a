#pragma once
// Open handles on ALSA capture nodes (<dev>/snd/pcmC<card>D<device>c).
//
// Every open capture node is an open substream, and the kernel names the process that opened
// each one in its status file (/proc/asound/card<c>/pcm<d>c/sub<n>/status, "owner_pid"). So
// only those processes are read: with no capture node open nobody is, and the process table
// is walked whole only when the kernel's tree does not say (no such tree, an unreadable status,
// an owner that has gone or holds no capture node itself).

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct CaptureHandle {
    pid_t pid = 0;
    std::string name;  // the process's comm
};

// One entry per open descriptor. deviceDir is "/dev/snd" for the system; asoundRoot the kernel's
// ALSA tree, procRoot + "/asound" when empty.
std::vector<CaptureHandle> alsaCaptureHandles(const std::string& procRoot = "/proc",
                                              const std::string& deviceDir = "/dev/snd",
                                              const std::string& asoundRoot = "");

// Whether a descriptor's target names a capture node in deviceDir.
bool isAlsaCaptureNode(std::string_view target, std::string_view deviceDir);

}  // namespace platform
