#include "LoginItem/AVMonitor.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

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
        MutexLock lock(lock_);
        thread = videoMonitorThread_;
    }
    // The polling thread works on `this` and never owns the monitor, so it is never the one
    // ending it.
    if (thread && thread->thread.joinable()) thread->thread.join();
}

void AVMonitor::setStatusMenu(std::shared_ptr<StatusMenuSink> menu) {
    MutexLock lock(lock_);
    menu_ = std::move(menu);
}

void AVMonitor::setAlertSink(std::shared_ptr<AlertSink> sink) {
    MutexLock lock(lock_);
    alerts_ = std::move(sink);
}

struct AVMonitor::KindTraits {
    media::MediaType type;
    const char* statusReadFailed;
    const char* listenerFailed;
    const char* notFound;
    const char* statusRequest;
    const char* queryRequest;
    bool (*isBuiltIn)(const media::CaptureDevice& device);
    void (*sendStatus)(XPCProtocol& proxy, bool active, std::function<void()> reply);
    void (*sendQuery)(XPCProtocol& proxy, std::function<void(ProcessList)> reply);
    // While a device of the kind runs, a thread polls for further users.
    bool polls;
};

const AVMonitor::KindTraits AVMonitor::kVideoTraits{
    media::MediaType::Video,
    "getting status of video device failed with %d",
    "CMIOObjectAddPropertyListenerBlock() failed with %d",
    "failed to find (apple) camera :(",
    "updateVideoStatus",
    "getVideoProcs",
    [](const media::CaptureDevice& device) { return device.manufacturer() == kAppleMaker; },
    [](XPCProtocol& proxy, bool active, std::function<void()> reply) {
        proxy.updateVideoStatus(active ? 1 : 0, std::move(reply));
    },
    [](XPCProtocol& proxy, std::function<void(ProcessList)> reply) {
        proxy.getVideoProcs(false, std::move(reply));
    },
    true,
};

const AVMonitor::KindTraits AVMonitor::kAudioTraits{
    media::MediaType::Audio,
    "getting status of audio device failed with %d",
    "AudioObjectAddPropertyListenerBlock() failed with %d",
    "failed to find (apple) mic :(",
    "updateAudioStatus",
    "getAudioProcs",
    [](const media::CaptureDevice& device) {
        auto source = device.activeInputSource();
        return device.manufacturer() == kAppleMaker && source &&
               source->inputSourceID == kBuiltInMicSource;
    },
    [](XPCProtocol& proxy, bool active, std::function<void()> reply) {
        proxy.updateAudioStatus(active ? 1 : 0, std::move(reply));
    },
    [](XPCProtocol& proxy, std::function<void(ProcessList)> reply) {
        proxy.getAudioProcs(std::move(reply));
    },
    false,
};

AVMonitor::Kind& AVMonitor::kindOf(media::MediaType type) {
    return type == media::MediaType::Video ? video_ : audio_;
}

void AVMonitor::findBuiltIn(Kind& kind) {
    CaptureDevicePtr chosen;
    for (auto& device : media_->devicesWithMediaType(kind.traits.type)) {
        if (kind.traits.isBuiltIn(*device)) {
            chosen = device;
            break;
        }
    }
    if (!chosen) chosen = media_->defaultDeviceWithMediaType(kind.traits.type);
    MutexLock lock(lock_);
    setOf(kind).chosen = std::move(chosen);
}

void AVMonitor::findAppleCamera() {
    findBuiltIn(video_);
}

void AVMonitor::findAppleMic() {
    findBuiltIn(audio_);
}

CaptureDevicePtr AVMonitor::chosenOf(const Kind& kind) const {
    MutexLock lock(lock_);
    return setOf(kind).chosen;
}

std::vector<CaptureDevicePtr> AVMonitor::devicesOf(const Kind& kind) const {
    MutexLock lock(lock_);
    return setOf(kind).devices;
}

void AVMonitor::updateActive(Kind& kind) {
    // The service keeps one state per kind: whether any of its devices runs.
    bool any = false;
    for (auto& [device, running] : setOf(kind).running) any = any || running;
    kind.active = any;
}

void AVMonitor::setDevStatus(Kind& kind, media::ObjectID id) {
    std::uint32_t isRunning = 0xFFFFFFFF;
    media::Status status =
        media_->getPropertyData(kind.traits.type, id, media::kRunningSomewhere, isRunning);
    if (status != media::kNoError) logMsg(LOG_ERR, sformat(kind.traits.statusReadFailed, status));
    MutexLock lock(lock_);
    // A failed read leaves the device's state as it was (off for a new one).
    auto& running = setOf(kind).running;
    if (status != media::kNoError)
        running.try_emplace(id, false);
    else
        running[id] = isRunning != 0;
    updateActive(kind);
}

namespace {
// The monitor whose handler queue runs on this thread now, if any.
thread_local const void* handlersRunningHere = nullptr;
}  // namespace

// The listener does no work on the main thread: there it queues the handler; called on any
// other thread it runs the handler in place, waiting for those queued before it, and called
// from a handler (already in its turn) it just runs it.
void AVMonitor::runHandler(dispatch::Block handler) {
    const void* self = this;
    auto inTurn = [self, handler = std::move(handler)] {
        const void* outer = std::exchange(handlersRunningHere, self);
        handler();
        handlersRunningHere = outer;
    };
    if (dispatch::isMainThread())
        handlers_->async(std::move(inTurn));
    else if (handlersRunningHere == self)
        inTurn();
    else
        handlers_->sync(inTurn);
}

void AVMonitor::waitForHandlers() {
    handlers_->sync([] {});
}

namespace {

bool sameDevice(const CaptureDevicePtr& a, const CaptureDevicePtr& b) {
    return a && b &&
           (a == b || (a->mediaType() == b->mediaType() && a->uniqueID() == b->uniqueID() &&
                       a->connectionID() == b->connectionID()));
}

}  // namespace

bool AVMonitor::watchDevice(Kind& kind, media::ObjectID id) {
    std::weak_ptr<AVMonitor> weak = weak_from_this();
    const media::MediaType type = kind.traits.type;
    media::Status status = media_->addPropertyListener(
        type, id, media::kRunningSomewhere, dispatch::mainQueue(),
        [weak, type](media::ObjectID id, const std::vector<media::PropertyAddress>&) {
            // One handler stands for every change queued behind it: it reads every device of
            // its kind afresh, so a storm of changes costs one service round, not one each.
            auto self = weak.lock();
            if (!self || self->kindOf(type).handlerQueued.exchange(true)) return;
            self->runHandler([weak, id, type] {
                if (auto self = weak.lock()) self->handleNotification(self->kindOf(type), id);
            });
        });
    if (status != media::kNoError) {
        logMsg(LOG_ERR, sformat(kind.traits.listenerFailed, status));
        return false;
    }
    return true;
}

AVMonitor::Changes AVMonitor::takeDevices(Kind& kind, CaptureDevicePtr chosen, bool atStartUp,
                                          bool* listenerFailed) {
    std::vector<CaptureDevicePtr> old;
    {
        MutexLock lock(lock_);
        old = setOf(kind).devices;
    }
    std::vector<CaptureDevicePtr> next;
    std::vector<CaptureDevicePtr> added;
    for (auto& device : media_->devicesWithMediaType(kind.traits.type)) {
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
        MutexLock lock(lock_);
        DeviceSet& set = setOf(kind);
        for (auto& device : old) {
            bool stays = std::any_of(next.begin(), next.end(),
                                     [&](const CaptureDevicePtr& d) { return d == device; });
            if (stays) continue;
            auto id = *device->connectionID();
            if (set.running[id]) changes.turnedOff.push_back(device);
            set.running.erase(id);
        }
        set.devices = next;
        CaptureDevicePtr& current = set.chosen;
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
        setDevStatus(kind, id);
        MutexLock lock(lock_);
        // At start-up a running device is only reported, as part of the first state.
        if (setOf(kind).running[id] && !atStartUp) changes.turnedOn.push_back(device);
    }
    // Drops the states of removed devices from the kind's flag.
    if (!changes.turnedOff.empty()) {
        MutexLock lock(lock_);
        updateActive(kind);
    }
    for (auto& device : added)
        if (!watchDevice(kind, *device->connectionID()) && listenerFailed) *listenerFailed = true;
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
    // is queued behind this start-up's first report.
    std::weak_ptr<AVMonitor> weak = weak_from_this();
    media_->addDeviceListListener(dispatch::mainQueue(), [weak] {
        auto self = weak.lock();
        if (!self || self->listHandlerQueued_.exchange(true)) return;
        self->runHandler([weak] {
            if (auto self = weak.lock()) self->handleDeviceListChange();
        });
    });
    // On the handler queue, so no handler's report to the service can overtake it.
    handlers_->sync([&] {
        for (Kind* kind : {&video_, &audio_}) {
            takeDevices(*kind, chosenOf(*kind), true, &listenerFailed);
            if (!chosenOf(*kind)) logMsg(LOG_ERR, kind->traits.notFound);
            if (!kind->active) continue;
            const KindTraits& traits = kind->traits;
            session.ask(traits.statusRequest, settings_.statusWait,
                        [&traits](XPCProtocol& proxy, std::function<void()> reply) {
                            traits.sendStatus(proxy, true, std::move(reply));
                        });
            if (traits.polls) startPollingThreadIfIdle();
        }
    });

    if (auto menu = menuSink()) menu->updateStatusItemMenu(deviceStateRecords());
    session.invalidate();
    return !listenerFailed;
}

std::vector<DeviceStateRecord> AVMonitor::deviceStateRecords() const {
    // Cameras first, then microphones, each with its own state.
    MutexLock lock(lock_);
    std::vector<DeviceStateRecord> records;
    for (const Kind* kind : {&video_, &audio_})
        for (auto& device : setOf(*kind).devices)
            records.push_back({device, setOf(*kind).isRunning(device)});
    return records;
}

std::shared_ptr<StatusMenuSink> AVMonitor::menuSink() const {
    MutexLock lock(lock_);
    return menu_;
}

std::shared_ptr<AlertSink> AVMonitor::alertSink() const {
    MutexLock lock(lock_);
    return alerts_;
}

void AVMonitor::queueMenuUpdate(std::vector<DeviceStateRecord> records) {
    auto menu = menuSink();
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

CaptureDevicePtr AVMonitor::deviceWithID(const Kind& kind, media::ObjectID id) const {
    MutexLock lock(lock_);
    for (auto& device : setOf(kind).devices)
        if (device->connectionID() == id) return device;
    return nullptr;
}

CaptureDevicePtr AVMonitor::activeCamera() const {
    MutexLock lock(lock_);
    const DeviceSet& cameras = setOf(video_);
    for (auto& device : cameras.devices)
        if (cameras.isRunning(device)) return device;
    return cameras.chosen;
}

void AVMonitor::reportChanges(Kind& kind, const Changes& changes, CaptureDevicePtr firing) {
    const KindTraits& traits = kind.traits;
    const bool active = kind.active;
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
        MutexLock lock(lock_);
        subjectOn = setOf(kind).isRunning(firing);
    }

    ServiceSession session(service_, &stopping_);
    session.ask(traits.statusRequest, settings_.statusWait,
                [active, &traits](XPCProtocol& proxy, std::function<void()> reply) {
                    traits.sendStatus(proxy, active, std::move(reply));
                });
    if (subject && subjectOn) {
        auto reply = session.ask<ProcessList>(traits.queryRequest, settings_.processQueryWait,
                                              traits.sendQuery);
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
    if (traits.polls && active) startPollingThreadIfIdle();
}

void AVMonitor::handleNotification(Kind& kind, media::ObjectID id) {
    // From here on a change needs a handler of its own: this one may have read the state.
    kind.handlerQueued = false;

    // The queued handler stands for every change of its kind since it was queued, so every
    // device of the kind is read again.
    std::map<media::ObjectID, bool> before;
    std::vector<CaptureDevicePtr> devices;
    {
        MutexLock state(lock_);
        before = setOf(kind).running;
        devices = setOf(kind).devices;
    }
    for (auto& device : devices) setDevStatus(kind, *device->connectionID());
    Changes changes;
    {
        MutexLock state(lock_);
        const auto& after = setOf(kind).running;
        for (auto& device : devices) {
            auto id = *device->connectionID();
            bool was = before.count(id) && before.at(id);
            bool is = after.count(id) && after.at(id);
            if (is && !was) changes.turnedOn.push_back(device);
            if (was && !is) changes.turnedOff.push_back(device);
        }
    }
    queueMenuUpdate(deviceStateRecords());
    reportChanges(kind, changes, deviceWithID(kind, id));
}

void AVMonitor::handleDeviceListChange() {
    listHandlerQueued_ = false;
    struct Taken {
        Kind* kind;
        bool wasActive;
        Changes changes;
    };
    std::vector<Taken> taken;
    for (Kind* kind : {&video_, &audio_})
        taken.push_back({kind, kind->active.load(), takeDevices(*kind, nullptr, false)});
    queueMenuUpdate(deviceStateRecords());
    for (auto& t : taken) {
        if (t.changes.turnedOn.empty() && t.changes.turnedOff.empty() &&
            t.wasActive == t.kind->active)
            continue;
        reportChanges(*t.kind, t.changes, nullptr);
    }
}

void AVMonitor::keepRememberWindow(std::shared_ptr<RememberWindowController> window) {
    MutexLock lock(lock_);
    rememberPopups_.push_back(std::move(window));
}

std::vector<std::shared_ptr<RememberWindowController>> AVMonitor::rememberWindows() const {
    MutexLock lock(lock_);
    return rememberPopups_;
}

void AVMonitor::forgetRememberWindow(RememberWindowController* closed) {
    // A window's teardown never reaches back for the lock.
    std::erase_if(rememberPopups_, [closed](const auto& open) { return open.get() == closed; });
}

RememberWindowMonitor AVMonitor::rememberWindowHooks() {
    std::weak_ptr<AVMonitor> weak = weak_from_this();
    RememberWindowMonitor hooks;
    hooks.loadWhitelist = [weak] {
        if (auto self = weak.lock()) self->loadWhitelist();
    };
    // The monitor owns its windows, so this lock outlives every one of them.
    hooks.lock = &lock_;
    hooks.unregister = [weak](RememberWindowController* closed) {
        auto self = weak.lock();
        if (!self) return;
        self->lock_.assertHeld();
        self->forgetRememberWindow(closed);
    };
    return hooks;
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
