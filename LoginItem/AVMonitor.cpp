#include "LoginItem/AVMonitor.h"

#include <syslog.h>
#include <unistd.h>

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
    for (auto& device : media_->devicesWithMediaType(media::MediaType::Video)) {
        if (device->manufacturer() == kAppleMaker) {
            camera_ = device;
            return;
        }
    }
    camera_ = media_->defaultDeviceWithMediaType(media::MediaType::Video);
}

void AVMonitor::findAppleMic() {
    for (auto& device : media_->devicesWithMediaType(media::MediaType::Audio)) {
        auto source = device->activeInputSource();
        if (device->manufacturer() == kAppleMaker && source &&
            source->inputSourceID == kBuiltInMicSource) {
            mic_ = device;
            return;
        }
    }
    mic_ = media_->defaultDeviceWithMediaType(media::MediaType::Audio);
}

void AVMonitor::setVideoDevStatus(media::ObjectID objectID) {
    std::uint32_t isRunning = 0xFFFFFFFF;
    media::Status status = media_->getPropertyData(media::MediaType::Video, objectID,
                                                   media::kRunningSomewhere, isRunning);
    if (status != media::kNoError) {
        logMsg(LOG_ERR, sformat("getting status of video device failed with %d", status));
        return;
    }
    videoActive_ = isRunning != 0;
}

void AVMonitor::setAudioDevStatus(media::ObjectID deviceID) {
    std::uint32_t isRunning = 0xFFFFFFFF;
    media::Status status = media_->getPropertyData(media::MediaType::Audio, deviceID,
                                                   media::kRunningSomewhere, isRunning);
    if (status != media::kNoError) {
        logMsg(LOG_ERR, sformat("getting status of audio device failed with %d", status));
        return;
    }
    audioActive_ = isRunning != 0;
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

}  // namespace

bool AVMonitor::watchVideo(media::ObjectID objectID) {
    std::weak_ptr<AVMonitor> weak = weak_from_this();
    media::Status status = media_->addPropertyListener(
        media::MediaType::Video, objectID, media::kRunningSomewhere, dispatch::mainQueue(),
        [weak](media::ObjectID id, const std::vector<media::PropertyAddress>& addresses) {
            // One handler per change would fill the global queue with threads waiting for the
            // lock, leaving none to deliver the reply the lock's holder waits for.
            auto self = weak.lock();
            if (!self || self->videoHandlerQueued_.exchange(true)) return;
            runOffMainThread([weak, id, addresses] {
                if (auto self = weak.lock()) self->handleVideoNotification(id, addresses);
            });
        });
    if (status != media::kNoError) {
        logMsg(LOG_ERR, sformat("CMIOObjectAddPropertyListenerBlock() failed with %d", status));
        return false;
    }
    return true;
}

bool AVMonitor::watchAudio(media::ObjectID deviceID) {
    std::weak_ptr<AVMonitor> weak = weak_from_this();
    media::Status status = media_->addPropertyListener(
        media::MediaType::Audio, deviceID, media::kRunningSomewhere, dispatch::mainQueue(),
        [weak](media::ObjectID id, const std::vector<media::PropertyAddress>&) {
            auto self = weak.lock();
            if (!self || self->audioHandlerQueued_.exchange(true)) return;
            runOffMainThread([weak, id] {
                if (auto self = weak.lock()) self->handleAudioNotification(id);
            });
        });
    if (status != media::kNoError) {
        logMsg(LOG_ERR, sformat("AudioObjectAddPropertyListenerBlock() failed with %d", status));
        return false;
    }
    return true;
}

bool AVMonitor::monitor() {
    ServiceSession session(service_, &stopping_);
    std::vector<DeviceStateRecord> records;
    bool listenerFailed = false;

    session.ask("initialize", settings_.initializeWait,
                [](XPCProtocol& proxy, std::function<void()> reply) {
                    proxy.initialize(std::move(reply));
                });

    findAppleCamera();
    findAppleMic();

    if (camera_ && camera_->connectionID()) {
        media::ObjectID id = *camera_->connectionID();
        setVideoDevStatus(id);
        if (videoActive_) {
            session.ask("updateVideoStatus", settings_.statusWait,
                        [](XPCProtocol& proxy, std::function<void()> reply) {
                            proxy.updateVideoStatus(1, std::move(reply));
                        });
            startPollingThreadIfIdle();
        }
        records.push_back({camera_, videoActive_});
        if (!watchVideo(id)) listenerFailed = true;
    } else {
        logMsg(LOG_ERR, "failed to find (apple) camera :(");
    }

    if (mic_ && mic_->connectionID()) {
        media::ObjectID id = *mic_->connectionID();
        setAudioDevStatus(id);
        if (audioActive_) {
            session.ask("updateAudioStatus", settings_.statusWait,
                        [](XPCProtocol& proxy, std::function<void()> reply) {
                            proxy.updateAudioStatus(1, std::move(reply));
                        });
        }
        records.push_back({mic_, audioActive_});
        if (!watchAudio(id)) listenerFailed = true;
    } else {
        logMsg(LOG_ERR, "failed to find (apple) mic :(");
    }

    std::shared_ptr<StatusMenuSink> menu;
    {
        std::lock_guard lock(stateMutex_);
        menu = menu_;
    }
    if (menu) menu->updateStatusItemMenu(records);
    session.invalidate();
    return !listenerFailed;
}

std::vector<DeviceStateRecord> AVMonitor::deviceStateRecords() const {
    std::vector<DeviceStateRecord> records;
    if (camera_) records.push_back({camera_, videoActive_});
    if (mic_) records.push_back({mic_, audioActive_});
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

void AVMonitor::handleVideoNotification(media::ObjectID objectID,
                                        const std::vector<media::PropertyAddress>&) {
    auto event = std::make_shared<ActivationEvent>();
    std::lock_guard lock(lock_);
    // From here on a change needs a handler of its own: this one may have read the state.
    videoHandlerQueued_ = false;

    setVideoDevStatus(objectID);
    queueMenuUpdate(deviceStateRecords());

    bool active = videoActive_;
    event->timeStamp = std::chrono::system_clock::now();
    event->device = camera_;
    event->status = active ? 1 : 0;

    ServiceSession session(service_, &stopping_);
    session.ask("updateVideoStatus", settings_.statusWait,
                [active](XPCProtocol& proxy, std::function<void()> reply) {
                    proxy.updateVideoStatus(active ? 1 : 0, std::move(reply));
                });
    if (active) {
        auto reply = session.ask<ProcessList>(
            "getVideoProcs", settings_.processQueryWait,
            [](XPCProtocol& proxy, std::function<void(ProcessList)> reply) {
                proxy.getVideoProcs(false, std::move(reply));
            });
        session.invalidate();
        queueEventsFor(event, namedProcesses(reply));
        startPollingThreadIfIdle();
    } else {
        session.invalidate();
        queueNotification(event);
    }
}

void AVMonitor::handleAudioNotification(media::ObjectID deviceID) {
    auto event = std::make_shared<ActivationEvent>();
    std::lock_guard lock(lock_);
    audioHandlerQueued_ = false;

    setAudioDevStatus(deviceID);
    queueMenuUpdate(deviceStateRecords());

    bool active = audioActive_;
    event->timeStamp = std::chrono::system_clock::now();
    event->device = mic_;
    event->status = active ? 1 : 0;

    ServiceSession session(service_, &stopping_);
    session.ask("updateAudioStatus", settings_.statusWait,
                [active](XPCProtocol& proxy, std::function<void()> reply) {
                    proxy.updateAudioStatus(active ? 1 : 0, std::move(reply));
                });
    if (active) {
        auto reply = session.ask<ProcessList>(
            "getAudioProcs", settings_.processQueryWait,
            [](XPCProtocol& proxy, std::function<void(ProcessList)> reply) {
                proxy.getAudioProcs(std::move(reply));
            });
        session.invalidate();
        queueEventsFor(event, namedProcesses(reply));
    } else {
        session.invalidate();
        queueNotification(event);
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
