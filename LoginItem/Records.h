#pragma once
// Records that the monitor hands to the menu and the alert code, with the records' key names
// as fields.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Media.h"
#include "SentrelXPC/XPCProtocol.h"

namespace sentrel {

using CaptureDevicePtr = platform::media::DevicePtr;

// {"device", "status"}: one device and whether it is running, for the status-bar menu.
struct DeviceStateRecord {
    CaptureDevicePtr device;
    bool status = false;
};

// One state change of one device, optionally attributed to one process. Shared by pointer:
// the alert code marks the stored object itself ("eventClose").
struct ActivationEvent {
    std::chrono::system_clock::time_point timeStamp;
    CaptureDevicePtr device;         // compared by identity
    std::int64_t status = 0;         // 1 on, 0 off
    std::optional<pid_t> processID;  // only for status 1; 0 when nobody was named
    std::optional<bool> eventClose;
};
using ActivationEventPtr = std::shared_ptr<ActivationEvent>;

// {"processPath", "device"} of the allow-list file.
struct WhitelistEntry {
    std::string processPath;
    std::int64_t device = 0;
};

// 1 for a microphone, 2 for a camera.
inline std::int64_t deviceCode(const platform::media::CaptureDevice* device) {
    return device && device->isAudioDevice() ? kDeviceMicrophone : kDeviceCamera;
}

}  // namespace sentrel
