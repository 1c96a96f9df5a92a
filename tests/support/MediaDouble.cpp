#include "tests/support/MediaDouble.h"

#include <algorithm>
#include <cerrno>

namespace sentrel::test {

using platform::media::DevicePtr;

std::shared_ptr<FakeCaptureDevice> MediaDouble::addDevice(MediaType type, std::string name,
                                                          std::string maker,
                                                          std::optional<ObjectID> id,
                                                          std::optional<std::string> source) {
    auto device = std::make_shared<FakeCaptureDevice>(type, std::move(name), std::move(maker), id,
                                                      std::move(source));
    std::lock_guard lock(m_);
    devices_[type].push_back(device);
    if (id) objects_[{type, *id}];
    return device;
}

void MediaDouble::setDefault(MediaType type, DevicePtr device) {
    std::lock_guard lock(m_);
    defaults_[type] = std::move(device);
}

void MediaDouble::removeDevice(const DevicePtr& device) {
    std::lock_guard lock(m_);
    auto& list = devices_[device->mediaType()];
    list.erase(std::remove(list.begin(), list.end(), device), list.end());
    if (auto id = device->connectionID()) objects_.erase({device->mediaType(), *id});
}

void MediaDouble::devicesChanged() {
    std::lock_guard lock(m_);
    for (auto& [queue, listener] : listListeners_) queue->async(listener);
}

MediaDouble::Status MediaDouble::addDeviceListListener(
    platform::dispatch::Queue& queue, platform::media::DeviceListListener listener) {
    std::lock_guard lock(m_);
    listListeners_.emplace_back(&queue, std::move(listener));
    return 0;
}

void MediaDouble::setRunning(MediaType type, ObjectID id, std::uint32_t value, bool notify) {
    std::lock_guard lock(m_);
    Object& object = objects_[{type, id}];
    if (object.value == value) return;
    object.value = value;
    if (notify) fireLocked(object, id);
}

void MediaDouble::callListenersInPlace(MediaType type, ObjectID id) {
    std::vector<platform::media::PropertyListener> listeners;
    {
        std::lock_guard lock(m_);
        for (auto& entry : objects_[{type, id}].listeners) listeners.push_back(entry.second);
    }
    for (auto& listener : listeners) listener(id, {platform::media::kRunningSomewhere});
}

void MediaDouble::fire(MediaType type, ObjectID id) {
    std::lock_guard lock(m_);
    fireLocked(objects_[{type, id}], id);
}

void MediaDouble::fireLocked(Object& object, ObjectID id) {
    for (auto& [queue, listener] : object.listeners) {
        auto l = listener;
        queue->async([l, id] { l(id, {platform::media::kRunningSomewhere}); });
    }
}

void MediaDouble::failReads(MediaType type, ObjectID id, Status status) {
    std::lock_guard lock(m_);
    objects_[{type, id}].readStatus = status;
}

void MediaDouble::failRegistration(MediaType type, ObjectID id, Status status) {
    std::lock_guard lock(m_);
    objects_[{type, id}].registerStatus = status;
}

int MediaDouble::readCount(MediaType type, ObjectID id) const {
    std::lock_guard lock(m_);
    auto it = objects_.find({type, id});
    return it == objects_.end() ? 0 : it->second.reads;
}

std::size_t MediaDouble::listenerCount(MediaType type, ObjectID id) const {
    std::lock_guard lock(m_);
    auto it = objects_.find({type, id});
    return it == objects_.end() ? 0 : it->second.listeners.size();
}

std::vector<DevicePtr> MediaDouble::devicesWithMediaType(MediaType type) {
    std::lock_guard lock(m_);
    return devices_[type];
}

DevicePtr MediaDouble::defaultDeviceWithMediaType(MediaType type) {
    std::lock_guard lock(m_);
    return defaults_[type];
}

MediaDouble::Status MediaDouble::getPropertyData(MediaType type, ObjectID id,
                                                 const platform::media::PropertyAddress& address,
                                                 std::uint32_t& value) {
    if (!(address == platform::media::kRunningSomewhere)) return EINVAL;
    std::lock_guard lock(m_);
    auto it = objects_.find({type, id});
    if (it == objects_.end()) return ENODEV;
    ++it->second.reads;
    if (it->second.readStatus != 0) return it->second.readStatus;
    value = it->second.value;
    return 0;
}

MediaDouble::Status MediaDouble::addPropertyListener(
    MediaType type, ObjectID id, const platform::media::PropertyAddress& address,
    platform::dispatch::Queue& queue, platform::media::PropertyListener listener) {
    if (!(address == platform::media::kRunningSomewhere)) return EINVAL;
    std::lock_guard lock(m_);
    auto it = objects_.find({type, id});
    if (it == objects_.end()) return ENODEV;
    if (it->second.registerStatus != 0) return it->second.registerStatus;
    it->second.listeners.emplace_back(&queue, std::move(listener));
    return 0;
}

}  // namespace sentrel::test
