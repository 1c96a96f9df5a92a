#include "LoginItem/AVMonitor.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>

#include "LoginItem/ServiceSession.h"
#include "Platform/Dispatch.h"
#include "Platform/Users.h"
#include "Shared/Format.h"
#include "Shared/Logging.h"
#include "Shared/ProcessQueries.h"

namespace sentrel {

namespace dispatch = platform::dispatch;
namespace media = platform::media;

namespace {
constexpr const char* kAppleMaker = "Apple Inc.";
constexpr const char* kBuiltInMicSource = "imic";
}  // namespace

std::shared_ptr<AVMonitor> AVMonitor::create(std::shared_ptr<media::MediaSystem> mediaSystem,
                                             ServiceConnectionFactory service, Settings settings) {
    std::shared_ptr<AVMonitor> monitor(
        new AVMonitor(std::move(mediaSystem), std::move(service), std::move(settings)));
    monitor->loadWhitelist();
    return monitor;
}

AVMonitor::AVMonitor(std::shared_ptr<media::MediaSystem> mediaSystem,
                     ServiceConnectionFactory service, Settings settings)
    : media_(std::move(mediaSystem)), service_(std::move(service)), settings_(std::move(settings)) {
    if (settings_.homeFolder.empty()) {
        if (auto account = platform::accountForUid(::getuid()))
            settings_.homeFolder = account->home;
    }
}

AVMonitor::~AVMonitor() {
    stopping_ = true;
    {
        std::lock_guard lock(sleepMutex_);
        sleepCv_.notify_all();
    }
    std::shared_ptr<PollingThread> thread;
    {
        std::lock_guard lock(stateMutex_);
        thread = videoMonitorThread_;
    }
    if (thread && thread->thread.joinable()) {
        if (thread->thread.get_id() == std::this_thread::get_id())
            thread->thread.detach();  // the last owner was the polling thread itself
        else
            thread->thread.join();
    }
}

void AVMonitor::setStatusMenu(std::shared_ptr<StatusMenuSink> menu) {
    std::lock_guard lock(stateMutex_);
    menu_ = std::move(menu);
}

void AVMonitor::setAlertSink(std::shared_ptr<AlertSink> sink) {
    std::lock_guard lock(stateMutex_);
    alerts_ = std::move(sink);
}

void AVMonitor::findAppleCamera() {
    CaptureDevicePtr chosen;
    for (auto& device : media_->devicesWithMediaType(media::MediaType::Video)) {
        if (device->manufacturer() == kAppleMaker) {
            chosen = device;
            break;
        }
    }
    if (!chosen) chosen = media_->defaultDeviceWithMediaType(media::MediaType::Video);
    std::lock_guard lock(stateMutex_);
    camera_ = std::move(chosen);
}

void AVMonitor::findAppleMic() {
    CaptureDevicePtr chosen;
    for (auto& device : media_->devicesWithMediaType(media::MediaType::Audio)) {
        auto source = device->activeInputSource();
        if (device->manufacturer() == kAppleMaker && source &&
            source->inputSourceID == kBuiltInMicSource) {
            chosen = device;
            break;
        }
    }
    if (!chosen) chosen = media_->defaultDeviceWithMediaType(media::MediaType::Audio);
    std::lock_guard lock(stateMutex_);
    mic_ = std::move(chosen);
}

CaptureDevicePtr AVMonitor::camera() const {
    std::lock_guard lock(stateMutex_);
    return camera_;
}

CaptureDevicePtr AVMonitor::mic() const {
    std::lock_guard lock(stateMutex_);
    return mic_;
}

std::vector<CaptureDevicePtr> AVMonitor::cameras() const {
    std::lock_guard lock(stateMutex_);
    return video_.devices;
}

std::vector<CaptureDevicePtr> AVMonitor::mics() const {
    std::lock_guard lock(stateMutex_);
    return audio_.devices;
}

AVMonitor::DeviceSet& AVMonitor::devicesOf(media::MediaType type) {
    return type == media::MediaType::Video ? video_ : audio_;
}

void AVMonitor::setDevStatus(media::MediaType type, media::ObjectID id) {
    const bool video = type == media::MediaType::Video;
    std::uint32_t isRunning = 0xFFFFFFFF;
    media::Status status = media_->getPropertyData(type, id, media::kRunningSomewhere, isRunning);
    if (status != media::kNoError)
        logMsg(LOG_ERR, sformat(video ? "getting status of video device failed with %d"
                                      : "getting status of audio device failed with %d",
                                status));
    std::lock_guard lock(stateMutex_);
    DeviceSet& set = devicesOf(type);
    // A failed read leaves the device's state as it was (off for a new one).
    if (status != media::kNoError)
        set.running.try_emplace(id, false);
    else
        set.running[id] = isRunning != 0;
    // The service keeps one state per kind: whether any of its devices runs.
    bool any = false;
    for (auto& [device, running] : set.running) any = any || running;
    (video ? videoActive_ : audioActive_) = any;
}

void AVMonitor::setVideoDevStatus(media::ObjectID objectID) {
    setDevStatus(media::MediaType::Video, objectID);
}

void AVMonitor::setAudioDevStatus(media::ObjectID deviceID) {
    setDevStatus(media::MediaType::Audio, deviceID);
}

namespace {

// The listener does no work on the main thread: there it moves the handler to the global
// queue; called on any other thread it runs the handler in place.
void runOffMainThread(dispatch::Block handler) {
    if (dispatch::isMainThread())
        dispatch::globalQueue().async(std::move(handler));
    else
        handler();
}

bool sameDevice(const CaptureDevicePtr& a, const CaptureDevicePtr& b) {
    return a && b &&
           (a == b || (a->mediaType() == b->mediaType() && a->uniqueID() == b->uniqueID() &&
                       a->connectionID() == b->connectionID()));
}

}  // namespace

bool AVMonitor::watchDevice(media::MediaType type, media::ObjectID id) {
    const bool video = type == media::MediaType::Video;
    std::weak_ptr<AVMonitor> weak = weak_from_this();
    media::Status status = media_->addPropertyListener(
        type, id, media::kRunningSomewhere, dispatch::mainQueue(),
        [weak, video](media::ObjectID id, const std::vector<media::PropertyAddress>& addresses) {
            // One handler per change would fill the global queue with threads waiting for the
            // lock, leaving none to deliver the reply the lock's holder waits for. The one
            // queued reads every device of its kind afresh.
            auto self = weak.lock();
            if (!self) return;
            auto& queued = video ? self->videoHandlerQueued_ : self->audioHandlerQueued_;
            if (queued.exchange(true)) return;
            runOffMainThread([weak, id, addresses, video] {
                auto self = weak.lock();
                if (!self) return;
                if (video)
                    self->handleVideoNotification(id, addresses);
                else
                    self->handleAudioNotification(id);
            });
        });
    if (status != media::kNoError) {
        logMsg(LOG_ERR, sformat(video ? "CMIOObjectAddPropertyListenerBlock() failed with %d"
                                      : "AudioObjectAddPropertyListenerBlock() failed with %d",
                                status));
        return false;
    }
    return true;
}

bool AVMonitor::watchVideo(media::ObjectID objectID) {
    return watchDevice(media::MediaType::Video, objectID);
}

bool AVMonitor::watchAudio(media::ObjectID deviceID) {
    return watchDevice(media::MediaType::Audio, deviceID);
}

AVMonitor::Changes AVMonitor::takeDevices(media::MediaType type, CaptureDevicePtr chosen,
                                          bool atStartUp, bool* listenerFailed) {
    DeviceSet& set = devicesOf(type);
    std::vector<CaptureDevicePtr> old;
    {
        std::lock_guard lock(stateMutex_);
        old = set.devices;
    }
    std::vector<CaptureDevicePtr> next;
    std::vector<CaptureDevicePtr> added;
    for (auto& device : media_->devicesWithMediaType(type)) {
        if (!device->connectionID()) continue;  // not found, as the chosen device would be
        auto kept = std::find_if(old.begin(), old.end(),
                                 [&](const CaptureDevicePtr& o) { return sameDevice(o, device); });
        if (kept != old.end()) {
            next.push_back(*kept);
        } else {
            next.push_back(device);
            added.push_back(device);
        }
    }
    // The chosen device is listed first.
    if (chosen) {
        auto it = std::find_if(next.begin(), next.end(),
                               [&](const CaptureDevicePtr& d) { return sameDevice(d, chosen); });
        if (it != next.end()) std::rotate(next.begin(), it, it + 1);
    }

    Changes changes;
    {
        std::lock_guard lock(stateMutex_);
        for (auto& device : old) {
            bool stays = std::any_of(next.begin(), next.end(),
                                     [&](const CaptureDevicePtr& d) { return d == device; });
            if (stays) continue;
            auto id = *device->connectionID();
            if (set.running[id]) changes.turnedOff.push_back(device);
            set.running.erase(id);
        }
        set.devices = next;
        CaptureDevicePtr& current = type == media::MediaType::Video ? camera_ : mic_;
        if (chosen) {
            auto it = std::find_if(next.begin(), next.end(), [&](const CaptureDevicePtr& d) {
                return sameDevice(d, chosen);
            });
            current = it != next.end() ? *it : nullptr;
        } else if (!std::any_of(next.begin(), next.end(),
                                [&](const CaptureDevicePtr& d) { return d == current; })) {
            current = next.empty() ? nullptr : next.front();  // the chosen one went
        }
    }
    for (auto& device : added) {
        auto id = *device->connectionID();
        setDevStatus(type, id);
        std::lock_guard lock(stateMutex_);
        // At start-up a running device is only reported, as part of the first state.
        if (set.running[id] && !atStartUp) changes.turnedOn.push_back(device);
    }
    // Drops the states of removed devices from the kind's flag.
    if (!changes.turnedOff.empty()) {
        std::lock_guard lock(stateMutex_);
        bool any = false;
        for (auto& [id, running] : set.running) any = any || running;
        (type == media::MediaType::Video ? videoActive_ : audioActive_) = any;
    }
    for (auto& device : added)
        if (!watchDevice(type, *device->connectionID()) && listenerFailed) *listenerFailed = true;
    return changes;
}

bool AVMonitor::monitor() {
    ServiceSession session(service_, &stopping_);
    bool listenerFailed = false;

    session.ask("initialize", settings_.initializeWait,
                [](XPCProtocol& proxy, std::function<void()> reply) {
                    proxy.initialize(std::move(reply));
                });

    findAppleCamera();
    findAppleMic();

    // Before the devices are taken, so one that comes meanwhile is not missed: its handler
    // runs once this start-up has let go of the lock.
    std::weak_ptr<AVMonitor> weak = weak_from_this();
    media_->addDeviceListListener(dispatch::mainQueue(), [weak] {
        auto self = weak.lock();
        if (!self || self->listHandlerQueued_.exchange(true)) return;
        runOffMainThread([weak] {
            if (auto self = weak.lock()) self->handleDeviceListChange();
        });
    });
    {
        std::lock_guard lock(lock_);
        takeDevices(media::MediaType::Video, camera(), true, &listenerFailed);
        if (!camera()) logMsg(LOG_ERR, "failed to find (apple) camera :(");
        if (videoActive_) {
            session.ask("updateVideoStatus", settings_.statusWait,
                        [](XPCProtocol& proxy, std::function<void()> reply) {
                            proxy.updateVideoStatus(1, std::move(reply));
                        });
            startPollingThreadIfIdle();
        }
        takeDevices(media::MediaType::Audio, mic(), true, &listenerFailed);
        if (!mic()) logMsg(LOG_ERR, "failed to find (apple) mic :(");
        if (audioActive_) {
            session.ask("updateAudioStatus", settings_.statusWait,
                        [](XPCProtocol& proxy, std::function<void()> reply) {
                            proxy.updateAudioStatus(1, std::move(reply));
                        });
        }
    }

    std::shared_ptr<StatusMenuSink> menu;
    {
        std::lock_guard lock(stateMutex_);
        menu = menu_;
    }
    if (menu) menu->updateStatusItemMenu(deviceStateRecords());
    session.invalidate();
    return !listenerFailed;
}

std::vector<DeviceStateRecord> AVMonitor::deviceStateRecords() const {
    // Cameras first, then microphones, each with its own state.
    std::lock_guard lock(stateMutex_);
    std::vector<DeviceStateRecord> records;
    for (const DeviceSet* set : {&video_, &audio_})
        for (auto& device : set->devices) {
            auto it = set->running.find(*device->connectionID());
            records.push_back({device, it != set->running.end() && it->second});
        }
    return records;
}

void AVMonitor::queueMenuUpdate(std::vector<DeviceStateRecord> records) {
    std::shared_ptr<StatusMenuSink> menu;
    {
        std::lock_guard lock(stateMutex_);
        menu = menu_;
    }
    if (!menu) return;  // headless: the records are dropped
    dispatch::mainQueue().async(
        [menu, records = std::move(records)] { menu->updateStatusItemMenu(records); });
}

void AVMonitor::queueNotification(ActivationEventPtr event) {
    std::weak_ptr<AVMonitor> weak = weak_from_this();
    dispatch::mainQueue().async([weak, event = std::move(event)] {
        if (auto self = weak.lock()) self->generateNotification(event);
    });
}

namespace {

// The ids of a process query's reply; none for no reply, no array or an empty one.
std::vector<pid_t> namedProcesses(const std::optional<ProcessList>& reply) {
    if (!reply || !*reply) return {};
    return **reply;
}

}  // namespace

void AVMonitor::queueEventsFor(const ActivationEventPtr& event, const std::vector<pid_t>& pids) {
    // One copy of the event per named process; nobody named still gives one event.
    for (pid_t pid : pids) {
        auto copy = std::make_shared<ActivationEvent>(*event);
        copy->processID = pid;
        queueNotification(std::move(copy));
    }
    if (pids.empty()) {
        event->processID = 0;
        queueNotification(event);
    }
}

CaptureDevicePtr AVMonitor::deviceWithID(media::MediaType type, media::ObjectID id) const {
    std::lock_guard lock(stateMutex_);
    const DeviceSet& set = type == media::MediaType::Video ? video_ : audio_;
    for (auto& device : set.devices)
        if (device->connectionID() == id) return device;
    return nullptr;
}

CaptureDevicePtr AVMonitor::activeCamera() const {
    std::lock_guard lock(stateMutex_);
    for (auto& device : video_.devices) {
        auto it = video_.running.find(*device->connectionID());
        if (it != video_.running.end() && it->second) return device;
    }
    return camera_;
}

void AVMonitor::reportChanges(media::MediaType type, const Changes& changes,
                              CaptureDevicePtr firing) {
    const bool video = type == media::MediaType::Video;
    const bool active = video ? videoActive_.load() : audioActive_.load();
    const auto now = std::chrono::system_clock::now();
    auto eventFor = [&](const CaptureDevicePtr& device, bool on) {
        auto event = std::make_shared<ActivationEvent>();
        event->timeStamp = now;
        event->device = device;
        event->status = on ? 1 : 0;
        return event;
    };
    // The device whose turning on is asked about: the first that did, else the one whose
    // listener called (a call without a change reports its state again).
    CaptureDevicePtr subject = !changes.turnedOn.empty() ? changes.turnedOn.front() : nullptr;
    bool subjectOn = subject != nullptr;
    if (!subject && changes.turnedOff.empty() && firing) {
        subject = firing;
        std::lock_guard lock(stateMutex_);
        auto it = devicesOf(type).running.find(*firing->connectionID());
        subjectOn = it != devicesOf(type).running.end() && it->second;
    }

    ServiceSession session(service_, &stopping_);
    session.ask(video ? "updateVideoStatus" : "updateAudioStatus", settings_.statusWait,
                [active, video](XPCProtocol& proxy, std::function<void()> reply) {
                    if (video)
                        proxy.updateVideoStatus(active ? 1 : 0, std::move(reply));
                    else
                        proxy.updateAudioStatus(active ? 1 : 0, std::move(reply));
                });
    if (subject && subjectOn) {
        auto reply = session.ask<ProcessList>(
            video ? "getVideoProcs" : "getAudioProcs", settings_.processQueryWait,
            [video](XPCProtocol& proxy, std::function<void(ProcessList)> reply) {
                if (video)
                    proxy.getVideoProcs(false, std::move(reply));
                else
                    proxy.getAudioProcs(std::move(reply));
            });
        session.invalidate();
        // One answer stands for the kind: every device that turned on in this run gets its
        // own event with it, so each one's alert names it.
        const std::vector<pid_t> named = namedProcesses(reply);
        queueEventsFor(eventFor(subject, true), named);
        for (std::size_t i = 1; i < changes.turnedOn.size(); ++i)
            queueEventsFor(eventFor(changes.turnedOn[i], true), named);
    } else {
        session.invalidate();
        if (subject) queueNotification(eventFor(subject, false));
    }
    for (auto& device : changes.turnedOff) queueNotification(eventFor(device, false));
    if (video && active) startPollingThreadIfIdle();
}

void AVMonitor::handleNotification(media::MediaType type, media::ObjectID id) {
    std::lock_guard lock(lock_);
    // From here on a change needs a handler of its own: this one may have read the state.
    (type == media::MediaType::Video ? videoHandlerQueued_ : audioHandlerQueued_) = false;

    // The queued handler stands for every change of its kind since it was queued, so every
    // device of the kind is read again.
    std::map<media::ObjectID, bool> before;
    std::vector<CaptureDevicePtr> devices;
    {
        std::lock_guard state(stateMutex_);
        before = devicesOf(type).running;
        devices = devicesOf(type).devices;
    }
    for (auto& device : devices) setDevStatus(type, *device->connectionID());
    Changes changes;
    {
        std::lock_guard state(stateMutex_);
        const auto& after = devicesOf(type).running;
        for (auto& device : devices) {
            auto id = *device->connectionID();
            bool was = before.count(id) && before.at(id);
            bool is = after.count(id) && after.at(id);
            if (is && !was) changes.turnedOn.push_back(device);
            if (was && !is) changes.turnedOff.push_back(device);
        }
    }
    queueMenuUpdate(deviceStateRecords());
    reportChanges(type, changes, deviceWithID(type, id));
}

void AVMonitor::handleVideoNotification(media::ObjectID objectID,
                                        const std::vector<media::PropertyAddress>&) {
    handleNotification(media::MediaType::Video, objectID);
}

void AVMonitor::handleAudioNotification(media::ObjectID deviceID) {
    handleNotification(media::MediaType::Audio, deviceID);
}

void AVMonitor::handleDeviceListChange() {
    std::lock_guard lock(lock_);
    listHandlerQueued_ = false;
    struct Kind {
        media::MediaType type;
        bool wasActive;
        Changes changes;
    };
    std::vector<Kind> kinds;
    for (auto type : {media::MediaType::Video, media::MediaType::Audio}) {
        const bool wasActive =
            type == media::MediaType::Video ? videoActive_.load() : audioActive_.load();
        kinds.push_back({type, wasActive, takeDevices(type, nullptr, false)});
    }
    queueMenuUpdate(deviceStateRecords());
    for (auto& kind : kinds) {
        const bool active =
            kind.type == media::MediaType::Video ? videoActive_.load() : audioActive_.load();
        if (kind.changes.turnedOn.empty() && kind.changes.turnedOff.empty() &&
            kind.wasActive == active)
            continue;
        reportChanges(kind.type, kind.changes, nullptr);
    }
}

std::optional<std::string> AVMonitor::processPath(pid_t pid) const {
    if (settings_.processPath) return settings_.processPath(pid);
    return getProcessPath(pid);
}

std::string AVMonitor::processName(pid_t pid) const {
    if (settings_.processName) return settings_.processName(pid);
    return getProcessName(pid);
}

}  // namespace sentrel
