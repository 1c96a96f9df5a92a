#pragma once
// Open handles on ALSA capture nodes (<dev>/snd/pcmC<card>D<device>c), found by walking the
// descriptors of every process.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct CaptureHandle {
    pid_t pid = 0;
    std::string name;  // the process's comm
};

// One entry per open descriptor, in /proc order. deviceDir is "/dev/snd" for the system.
std::vector<CaptureHandle> alsaCaptureHandles(const std::string& procRoot = "/proc",
                                              const std::string& deviceDir = "/dev/snd");

// Whether a descriptor's target names a capture node in deviceDir.
bool isAlsaCaptureNode(std::string_view target, std::string_view deviceDir);

}  // namespace platform
