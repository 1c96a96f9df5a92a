#pragma once
// A media system for tests: devices, running values, failing reads and registrations are
// set by the test, and setRunning() fires the listeners on their queues as the real one does.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Media.h"

namespace sentrel::test {

class FakeCaptureDevice final : public platform::media::CaptureDevice {
  public:
    FakeCaptureDevice(platform::media::MediaType type, std::string name, std::string maker,
                      std::optional<platform::media::ObjectID> id,
                      std::optional<std::string> inputSourceID = std::nullopt)
        : type_(type),
          name_(std::move(name)),
          maker_(std::move(maker)),
          id_(id),
          source_(std::move(inputSourceID)) {}

    platform::media::MediaType mediaType() const override { return type_; }
    std::string uniqueID() const override { return name_; }
    std::string localizedName() const override { return name_; }
    std::string manufacturer() const override { return maker_; }
    std::optional<platform::media::InputSource> activeInputSource() const override {
        if (!source_) return std::nullopt;
        return platform::media::InputSource{*source_, *source_};
    }
    std::optional<platform::media::ObjectID> connectionID() const override { return id_; }

  private:
    platform::media::MediaType type_;
    std::string name_, maker_;
    std::optional<platform::media::ObjectID> id_;
    std::optional<std::string> source_;
};

class MediaDouble final : public platform::media::MediaSystem {
  public:
    using MediaType = platform::media::MediaType;
    using ObjectID = platform::media::ObjectID;
    using Status = platform::media::Status;

    // Adds a device to the list of its kind (in order) and returns it.
    std::shared_ptr<FakeCaptureDevice> addDevice(MediaType type, std::string name,
                                                 std::string maker, std::optional<ObjectID> id,
                                                 std::optional<std::string> inputSourceID = {});
    // nullptr: no default device.
    void setDefault(MediaType type, platform::media::DevicePtr device);
    // Takes a device out of its list (its listeners go with it), as an unplugged one goes.
    void removeDevice(const platform::media::DevicePtr& device);
    // Fires the device-list listeners, after devices were added or removed once running.
    void devicesChanged();

    // Sets the value that reads answer; fires the listeners when it changed (and `notify`).
    void setRunning(MediaType type, ObjectID id, std::uint32_t value, bool notify = true);
    // Calls the listeners on the calling thread instead of their queues.
    void callListenersInPlace(MediaType type, ObjectID id);
    // A non-zero status makes reads (or registrations) of that object fail with it.
    void failReads(MediaType type, ObjectID id, Status status);
    void failRegistration(MediaType type, ObjectID id, Status status);
    // Fires the listeners without a change, as a spurious platform call would.
    void fire(MediaType type, ObjectID id);

    int readCount(MediaType type, ObjectID id) const;
    std::size_t listenerCount(MediaType type, ObjectID id) const;

    std::vector<platform::media::DevicePtr> devicesWithMediaType(MediaType type) override;
    platform::media::DevicePtr defaultDeviceWithMediaType(MediaType type) override;
    Status getPropertyData(MediaType type, ObjectID id,
                           const platform::media::PropertyAddress& address,
                           std::uint32_t& value) override;
    Status addPropertyListener(MediaType type, ObjectID id,
                               const platform::media::PropertyAddress& address,
                               platform::dispatch::Queue& queue,
                               platform::media::PropertyListener listener) override;
    Status addDeviceListListener(platform::dispatch::Queue& queue,
                                 platform::media::DeviceListListener listener) override;

  private:
    struct Object {
        std::uint32_t value = 0;
        Status readStatus = 0;
        Status registerStatus = 0;
        int reads = 0;
        std::vector<std::pair<platform::dispatch::Queue*, platform::media::PropertyListener>>
            listeners;
    };
    using Key = std::pair<MediaType, ObjectID>;
    void fireLocked(Object& object, ObjectID id);

    mutable std::mutex m_;
    std::map<MediaType, std::vector<platform::media::DevicePtr>> devices_;
    std::map<MediaType, platform::media::DevicePtr> defaults_;
    std::map<Key, Object> objects_;
    std::vector<std::pair<platform::dispatch::Queue*, platform::media::DeviceListListener>>
        listListeners_;
};

}  // namespace sentrel::test
