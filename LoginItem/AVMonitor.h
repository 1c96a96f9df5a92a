#pragma once
// The agent's monitor: watches every camera and every microphone (the chosen one of each kind
// first, devices plugged in later too) and whether each is running somewhere, tells the service
// whether any device of a kind runs, asks it who uses a device when one turns on, runs the
// alert gate, and polls for further camera users while a camera stays on.
//
// Threads: monitor(), generateNotification() and the alert bookkeeping run on the main queue;
// the handlers run one at a time, in order, on the monitor's own serial queue, so what the
// service hears keeps the order of the changes without a lock held while it answers; the
// polling thread only reads the device flags and talks to the service. lock_ guards the
// state the threads share and is only ever held for copies and updates.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LoginItem/AlertSink.h"
#include "LoginItem/Records.h"
#include "LoginItem/RememberWindowMonitor.h"
#include "LoginItem/ServiceConnection.h"
#include "LoginItem/StatusMenuSink.h"
#include "LoginItem/Whitelist.h"
#include "Platform/Dispatch.h"
#include "Platform/Media.h"
#include "Shared/ThreadAnnotations.h"

namespace sentrel {

class RememberWindowController;

// How long the agent waits for the service, and how often it polls while the camera is on.
struct AVMonitorSettings {
    using Duration = std::chrono::steady_clock::duration;

    // The service answers initialize at once but may first have to be started; status updates
    // and queries queue behind the service's lock, which a query holds while it samples its
    // candidates (at least a second each, one after another). A wait that runs out counts as
    // a reply naming nobody.
    static constexpr Duration kInitializeWait = std::chrono::seconds(10);
    static constexpr Duration kStatusWait = std::chrono::seconds(15);
    static constexpr Duration kProcessQueryWait = std::chrono::seconds(30);
    // Sleep of the polling thread after each query.
    static constexpr Duration kPollInterval = std::chrono::milliseconds(5000);

    // The agent user's home; empty: the password database's entry for the real uid.
    std::filesystem::path homeFolder;
    Duration initializeWait = kInitializeWait;
    Duration statusWait = kStatusWait;
    Duration processQueryWait = kProcessQueryWait;
    Duration pollInterval = kPollInterval;
    // Executable path of a process; empty: getProcessPath.
    std::function<std::optional<std::string>(pid_t)> processPath;
    // Name of a process; empty: getProcessName.
    std::function<std::string(pid_t)> processName;
};

class AVMonitor : public std::enable_shared_from_this<AVMonitor> {
  public:
    using Duration = AVMonitorSettings::Duration;
    using Settings = AVMonitorSettings;
    // Events of the same process, device and status closer than this are repeats.
    static constexpr auto kRepeatWindow = std::chrono::seconds(10);

    // Runs init: empty bookkeeping, then loadWhitelist.
    static std::shared_ptr<AVMonitor> create(std::shared_ptr<platform::media::MediaSystem> media,
                                             ServiceConnectionFactory service,
                                             Settings settings = {});
    ~AVMonitor();
    AVMonitor(const AVMonitor&) = delete;
    AVMonitor& operator=(const AVMonitor&) = delete;

    // Where device-state records and passing events go; none while headless / until set.
    void setStatusMenu(std::shared_ptr<StatusMenuSink> menu) EXCLUDES(lock_);
    void setAlertSink(std::shared_ptr<AlertSink> sink) EXCLUDES(lock_);

    // The chosen device of each kind: the built-in one, else the media layer's default.
    void findAppleCamera();
    void findAppleMic();
    // Start-up sequence, on the main thread; false when a listener failed to register.
    bool monitor() EXCLUDES(lock_);

    void loadWhitelist() EXCLUDES(lock_);
    // Main thread: the alert gate, then the alert sink for what passes.
    void generateNotification(const ActivationEventPtr& event);
    // The gate alone (main thread); true when the event passes.
    bool passesAlertGate(const ActivationEventPtr& event);

    // The chosen device of each kind (none when there is no device of that kind).
    CaptureDevicePtr camera() const { return chosenOf(video_); }
    CaptureDevicePtr mic() const { return chosenOf(audio_); }
    // Every watched device of a kind, the chosen one first.
    std::vector<CaptureDevicePtr> cameras() const { return devicesOf(video_); }
    std::vector<CaptureDevicePtr> mics() const { return devicesOf(audio_); }
    bool videoActive() const { return video_.active.load(); }
    bool audioActive() const { return audio_.active.load(); }
    std::shared_ptr<const Whitelist> whiteList() const EXCLUDES(lock_);
    // Whether a polling thread is executing, and how many have been started.
    bool videoMonitorThreadExecuting() const EXCLUDES(lock_);
    int videoMonitorThreadsStarted() const EXCLUDES(lock_);

    // Process lookups as the gate and the alerts see them, and one preference read afresh.
    std::optional<std::string> processPath(pid_t pid) const;
    std::string processName(pid_t pid) const;
    bool preference(const std::string& key) const;

    // Returns once every handler queued so far has run. Not from a handler.
    void waitForHandlers();

    // The alert code's bookkeeping; main thread only.
    struct AlertBookkeeping {
        ActivationEventPtr lastEvent;
        std::string lastNotification;
        std::map<std::string, ActivationEventPtr> activationAlerts;
    };
    AlertBookkeeping& alertBookkeeping();

    // The always-allow windows open now: kept until each one closes.
    void keepRememberWindow(std::shared_ptr<RememberWindowController> window) EXCLUDES(lock_);
    std::vector<std::shared_ptr<RememberWindowController>> rememberWindows() const EXCLUDES(lock_);
    // What a window opened for this monitor is given to reload the list and to leave it.
    RememberWindowMonitor rememberWindowHooks();

  private:
    struct PollingThread {
        std::thread thread;
        std::atomic<bool> executing{true};
    };

    // What tells cameras and microphones apart, as data: one road serves both kinds.
    struct KindTraits;
    static const KindTraits kVideoTraits, kAudioTraits;

    // One kind's watched devices, the state last read for each, and the chosen one.
    struct DeviceSet {
        std::vector<CaptureDevicePtr> devices;
        std::map<platform::media::ObjectID, bool> running;
        CaptureDevicePtr chosen;
        // As last read; a device never read is off.
        bool isRunning(const CaptureDevicePtr& device) const {
            auto it = running.find(*device->connectionID());
            return it != running.end() && it->second;
        }
    };
    // One kind: its traits, its device set (in sets_, under lock_) and its lock-free flags.
    struct Kind {
        Kind(const KindTraits& t, std::size_t i) : traits(t), index(i) {}
        const KindTraits& traits;
        const std::size_t index;
        // Whether any device of the kind runs.
        std::atomic<bool> active{false};
        // A handler is queued and has not yet started; it will read the state afresh, so
        // further changes need no handler of their own until it does.
        std::atomic<bool> handlerQueued{false};
    };
    // What one handler run found changed in a kind.
    struct Changes {
        std::vector<CaptureDevicePtr> turnedOn, turnedOff;
    };

    AVMonitor(std::shared_ptr<platform::media::MediaSystem> media, ServiceConnectionFactory service,
              Settings settings);
    Kind& kindOf(platform::media::MediaType type);
    DeviceSet& setOf(const Kind& kind) REQUIRES(lock_) { return sets_[kind.index]; }
    const DeviceSet& setOf(const Kind& kind) const REQUIRES(lock_) { return sets_[kind.index]; }
    CaptureDevicePtr chosenOf(const Kind& kind) const EXCLUDES(lock_);
    std::vector<CaptureDevicePtr> devicesOf(const Kind& kind) const EXCLUDES(lock_);
    void findBuiltIn(Kind& kind) EXCLUDES(lock_);
    // Reads the device's state; updates it and the kind's any-device flag.
    void setDevStatus(Kind& kind, platform::media::ObjectID id) EXCLUDES(lock_);
    void updateActive(Kind& kind) REQUIRES(lock_);
    bool watchDevice(Kind& kind, platform::media::ObjectID id) EXCLUDES(lock_);
    // Takes the kind's devices from the media system, keeping the objects of those already
    // watched; reads and watches the new ones. On the handler queue. Devices that went and were
    // running count as turned off, new ones found running as turned on.
    Changes takeDevices(Kind& kind, CaptureDevicePtr chosen, bool atStartUp,
                        bool* listenerFailed = nullptr) EXCLUDES(lock_);
    // The handler's steps for one kind: status to the service, the query when a device turned
    // on, the events. `firing`: the device whose listener called, reported even unchanged.
    void reportChanges(Kind& kind, const Changes& changes, CaptureDevicePtr firing) EXCLUDES(lock_);
    // Runs a listener's handler on the handler queue: queued from the main thread, in place
    // (waiting for it) from any other.
    void runHandler(platform::dispatch::Block handler);
    // A state listener's handler: every device of the kind is read again.
    void handleNotification(Kind& kind, platform::media::ObjectID id) EXCLUDES(lock_);
    // A device appeared or went: watch the new ones, forget the gone ones.
    void handleDeviceListChange() EXCLUDES(lock_);
    CaptureDevicePtr deviceWithID(const Kind& kind, platform::media::ObjectID id) const
        EXCLUDES(lock_);
    // The camera a poll's users are credited to: the first running one, else the chosen one.
    CaptureDevicePtr activeCamera() const EXCLUDES(lock_);
    void startPollingThreadIfIdle() EXCLUDES(lock_);
    // The polling thread's body.
    void monitor4Procs() EXCLUDES(lock_);
    std::vector<DeviceStateRecord> deviceStateRecords() const EXCLUDES(lock_);
    std::shared_ptr<StatusMenuSink> menuSink() const EXCLUDES(lock_);
    std::shared_ptr<AlertSink> alertSink() const EXCLUDES(lock_);
    void queueMenuUpdate(std::vector<DeviceStateRecord> records) EXCLUDES(lock_);
    // The window's unregister hook: its caller holds lock_.
    void forgetRememberWindow(RememberWindowController* closed) REQUIRES(lock_);
    void queueNotification(ActivationEventPtr event);
    void queueEventsFor(const ActivationEventPtr& event, const std::vector<pid_t>& pids);
    void sleepBetweenPolls();

    const std::shared_ptr<platform::media::MediaSystem> media_;
    const ServiceConnectionFactory service_;
    Settings settings_;

    Kind video_{kVideoTraits, 0}, audio_{kAudioTraits, 1};

    // The monitor's lock: the device sets, the sinks, the allow-list, the polling thread and
    // the open windows. Never held across a wait for the service or the media layer.
    mutable Mutex lock_;
    DeviceSet sets_[2] GUARDED_BY(lock_);  // by Kind::index
    std::shared_ptr<StatusMenuSink> menu_ GUARDED_BY(lock_);
    std::shared_ptr<AlertSink> alerts_ GUARDED_BY(lock_);
    std::shared_ptr<const Whitelist> whiteList_ GUARDED_BY(lock_);
    std::shared_ptr<PollingThread> videoMonitorThread_ GUARDED_BY(lock_);
    int threadsStarted_ GUARDED_BY(lock_) = 0;
    std::vector<std::shared_ptr<RememberWindowController>> rememberPopups_ GUARDED_BY(lock_);

    // Runs the handlers and the start-up's first report, in order.
    const std::shared_ptr<platform::dispatch::Queue> handlers_ =
        platform::dispatch::makeSerialQueue("monitor handlers");
    AlertBookkeeping mainThread_;

    std::atomic<bool> stopping_{false};
    std::atomic<bool> listHandlerQueued_{false};
    std::mutex sleepMutex_;
    std::condition_variable sleepCv_;
};

}  // namespace sentrel
