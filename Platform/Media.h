#pragma once
// Capture devices and their running-somewhere property.
//
// A camera is a V4L2 capture node; a microphone an ALSA card with capture PCMs or, where a
// sound server runs, one of its capture sources that no card stands for (Bluetooth, virtual
// sources). Devices come and go: the device-list listener says when. Each device has a 32-bit
// connection ID that the property read and the listener registration take; the two kinds have
// their own ID spaces, as the media layers they stand for do. Reading the state never opens a
// capture node: opening one is what is being watched for.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch.h"

namespace platform::media {

enum class MediaType { Video, Audio };

using ObjectID = std::uint32_t;

// Status of a property call: 0 on success, otherwise a positive errno value saying why.
using Status = std::int32_t;
inline constexpr Status kNoError = 0;

constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
    return (std::uint32_t(std::uint8_t(code[0])) << 24) |
           (std::uint32_t(std::uint8_t(code[1])) << 16) |
           (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

struct PropertyAddress {
    std::uint32_t selector = 0;
    std::uint32_t scope = 0;
    std::uint32_t element = 0;
    bool operator==(const PropertyAddress&) const = default;
};

// 1 while some process on the machine runs the device, 0 otherwise.
inline constexpr PropertyAddress kRunningSomewhere{fourCharCode("gone"), fourCharCode("glob"), 0};

struct InputSource {
    std::string inputSourceID;
    std::string localizedName;
};

class CaptureDevice {
  public:
    virtual ~CaptureDevice() = default;
    virtual MediaType mediaType() const = 0;
    virtual std::string uniqueID() const = 0;
    virtual std::string localizedName() const = 0;
    // Empty when the hardware does not say.
    virtual std::string manufacturer() const = 0;
    virtual std::optional<InputSource> activeInputSource() const = 0;
    // nullopt: the device has no connection ID (treated as not found).
    virtual std::optional<ObjectID> connectionID() const = 0;
    // The test that stands for the audio capture device class.
    bool isAudioDevice() const { return mediaType() == MediaType::Audio; }
};

using DevicePtr = std::shared_ptr<const CaptureDevice>;

// Called with the object ID and the addresses that changed.
using PropertyListener =
    std::function<void(ObjectID objectID, const std::vector<PropertyAddress>& addresses)>;
// Called after a device of either kind appeared or went.
using DeviceListListener = std::function<void()>;

class MediaSystem {
  public:
    virtual ~MediaSystem() = default;

    // In platform order; every call enumerates afresh.
    virtual std::vector<DevicePtr> devicesWithMediaType(MediaType type) = 0;
    // nullptr when there is no device of that kind.
    virtual DevicePtr defaultDeviceWithMediaType(MediaType type) = 0;

    // Reads a 32-bit property. On failure `value` is left untouched.
    virtual Status getPropertyData(MediaType type, ObjectID objectID,
                                   const PropertyAddress& address, std::uint32_t& value) = 0;

    // The listener runs on `queue` after every change of the property's value, until the
    // device goes or the system is destroyed; the queue must outlive the system. A device that
    // comes back needs a listener of its own again.
    virtual Status addPropertyListener(MediaType type, ObjectID objectID,
                                       const PropertyAddress& address, dispatch::Queue& queue,
                                       PropertyListener listener) = 0;

    // The listener runs on `queue` after every change of the device lists, until the system
    // is destroyed.
    virtual Status addDeviceListListener(dispatch::Queue& queue, DeviceListListener listener) = 0;
};

// Where the Linux implementation looks; tests point these at a fixture tree.
struct MediaSettings {
    std::filesystem::path sysfs = "/sys";
    // The process table, searched for holders of a camera node.
    std::filesystem::path procfs = "/proc";
    // ALSA's proc tree; empty means procfs / "asound".
    std::filesystem::path asound;
    std::filesystem::path dev = "/dev";
    // udev's device database, which says which V4L2 nodes capture.
    std::filesystem::path udevData = "/run/udev/data";
    // The folder holding the user's PipeWire socket ("pipewire-0"). Empty: no sound server is
    // asked, and the capture substreams alone say whether a microphone runs.
    std::filesystem::path soundServerRuntime;
};

std::unique_ptr<MediaSystem> makeLinuxMediaSystem(MediaSettings settings = {});

// Connection IDs of the Linux implementation.
inline constexpr ObjectID kVideoObjectBase = 0x00010000;  // + N of /dev/videoN
inline constexpr ObjectID kAudioObjectBase = 0x00020000;  // + ALSA card number
// + the order in which the sound server's sources without a card were first seen.
inline constexpr ObjectID kSoundSourceObjectBase = 0x00030000;

}  // namespace platform::media
