// The Linux media layer: devices from sysfs, procfs and the sound server's graph, their running
// state, and one watcher thread that turns node events, folder events (devices plugged in or
// out), the graph's events and, for microphones without a sound server, a light status poll
// into listener calls.
//
// Camera: running while some process holds the node open. The watcher counts the node's open
// and close events, so a holder we may not look into (another user's process) still counts,
// and a fresh open reads 1 before the opener's descriptor is even installed. After every
// close the process table decides: the kernel folds like events that queue up unread.
//
// Microphone: running while one of its capture substreams is in state RUNNING, or while the
// sound server's source for it runs. The graph says at once when a source starts; the status
// files are read on node events and polled: every kAudioBurstPeriod for kAudioBurstLength
// after an open (a stream usually starts right after it is opened), every kAudioHeldPeriod
// while a substream is open and none runs (to see a stream start), and every
// kAudioSteadyPeriod while one runs (to see it stop); where the sound server's graph covers
// the card, only while a substream runs.
//
// Devices: the dev folder, its snd folder and udev's database are watched; a capture node's
// appearance, removal or change of access (udev grants it last) leads to a new discovery
// kRescanDelay later, and the device-list listeners hear of every change.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <utility>

#include "Platform/Media.h"
#include "Platform/UniqueFd.h"
#include "Platform/linux/MediaDiscovery.h"
#include "Platform/linux/SoundServerGraph.h"

namespace platform::media {

namespace {

using namespace linux_detail;
using Clock = std::chrono::steady_clock;

constexpr auto kAudioBurstPeriod = std::chrono::milliseconds(5);
constexpr auto kAudioBurstLength = std::chrono::seconds(1);
constexpr auto kAudioSteadyPeriod = std::chrono::milliseconds(100);
// A node held open with no substream running may start one at any moment, and nothing but its
// status file tells when: polled often enough to see it within about half this.
constexpr auto kAudioHeldPeriod = std::chrono::milliseconds(20);
// A capture card whose nodes cannot be watched is polled at the steady period all the time.
// udev makes its database record and grants access within a few milliseconds of the node;
// later changes bring another discovery of their own.
constexpr auto kRescanDelay = std::chrono::milliseconds(50);
// How long a device listing waits for the sound server's first answer, and how often a lost
// or missing server is tried again.
constexpr auto kGraphWait = std::chrono::seconds(1);
constexpr auto kGraphRetry = std::chrono::seconds(2);

constexpr std::uint32_t kNodeEvents = IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;
constexpr std::uint32_t kFolderEvents =
    IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_TO | IN_MOVED_FROM | IN_ONLYDIR;

struct Registration {
    dispatch::Queue* queue;
    PropertyListener listener;
};

struct Watch {
    MediaType type = MediaType::Video;
    ObjectID id = 0;
    std::shared_ptr<LinuxCaptureDevice> device;
    std::vector<Registration> listeners;
    std::vector<int> nodeWatches;
    std::optional<std::uint32_t> lastValue;
    // Camera: opens of the node seen since its last close, whose descriptors may not be in the
    // process table yet.
    long openCount = 0;
    // Microphone polling.
    bool anyOpen = false;
    bool substreamRunning = false;
    bool nodesWatched = false;
    OpenStatusFiles statusFiles;
    Clock::time_point burstUntil{};
    Clock::time_point nextPoll = Clock::time_point::max();
};

enum class Folder { Dev, Snd, Udev };

bool isCaptureNodeName(Folder folder, const std::string& name) {
    static const std::regex video("video[0-9]+");
    static const std::regex pcm("pcmC[0-9]+D[0-9]+c");
    switch (folder) {
        case Folder::Dev:
            return name == "snd" || std::regex_match(name, video);
        case Folder::Snd:
            return std::regex_match(name, pcm);
        case Folder::Udev:
            // Character devices of V4L2 (81) and ALSA (116).
            return name.rfind("c81:", 0) == 0 || name.rfind("c116:", 0) == 0;
    }
    return false;
}

class LinuxMediaSystem final : public MediaSystem {
  public:
    explicit LinuxMediaSystem(MediaSettings settings)
        : roots_(resolveRoots(settings)), soundRuntime_(settings.soundServerRuntime) {
        inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        if (!inotify_ || !wake_) {
            startError_ = errno ? errno : EIO;
            graphSettled_ = true;
            return;
        }
        graphSettled_ = soundRuntime_.empty();
        // The folders are watched, and what is there now known, before anyone can list a
        // device: a device that comes or goes after a listing always fires the list listeners.
        watchFolders();
        for (auto type : {MediaType::Video, MediaType::Audio})
            for (auto& device : discover(type)) known_[key(type, device->id)] = device->unique;
        thread_ = std::thread([this] { run(); });
    }

    ~LinuxMediaSystem() override {
        if (thread_.joinable()) {
            {
                std::lock_guard lock(m_);
                stopping_ = true;
            }
            wake();
            thread_.join();
        }
    }

    std::vector<DevicePtr> devicesWithMediaType(MediaType type) override {
        waitForGraph();
        std::lock_guard lock(m_);
        auto found = discover(type);
        return {found.begin(), found.end()};
    }

    DevicePtr defaultDeviceWithMediaType(MediaType type) override {
        // No system-wide default exists for either kind; the first device (the lowest node or
        // card number) is what programs open when not told otherwise.
        auto all = devicesWithMediaType(type);
        return all.empty() ? nullptr : all.front();
    }

    Status getPropertyData(MediaType type, ObjectID id, const PropertyAddress& address,
                           std::uint32_t& value) override {
        if (!(address == kRunningSomewhere)) return EINVAL;
        waitForGraph();
        std::lock_guard lock(m_);
        std::shared_ptr<LinuxCaptureDevice> device;
        long openCount = 0;
        if (auto it = watches_.find(key(type, id)); it != watches_.end()) {
            // A watched camera's value changes only with its node's events, which the watcher
            // has already taken in: no need to walk the process table again for it.
            if (type == MediaType::Video && it->second.openCount == 0 && it->second.lastValue) {
                value = *it->second.lastValue;
                return kNoError;
            }
            device = it->second.device;
            openCount = it->second.openCount;
        }
        if (!device) device = find(type, id);
        if (!device) return ENODEV;
        auto read = readValue(*device, openCount);
        if (!read.value) return read.error;
        value = *read.value;
        return kNoError;
    }

    Status addPropertyListener(MediaType type, ObjectID id, const PropertyAddress& address,
                               dispatch::Queue& queue, PropertyListener listener) override {
        if (!(address == kRunningSomewhere)) return EINVAL;
        if (!listener) return EINVAL;
        if (startError_) return startError_;
        waitForGraph();
        std::lock_guard lock(m_);
        auto it = watches_.find(key(type, id));
        if (it == watches_.end()) {
            auto device = find(type, id);
            if (!device) return ENODEV;
            Watch watch;
            watch.type = type;
            watch.id = id;
            watch.device = device;
            if (Status status = watchNodes(watch); status != kNoError) return status;
            auto read = readValue(*device, 0);
            watch.lastValue = read.value;
            if (type == MediaType::Audio) {
                watch.anyOpen = read.anyOpen;
                watch.substreamRunning = read.substreamRunning;
                schedulePoll(watch, Clock::now());
            }
            it = watches_.emplace(key(type, id), std::move(watch)).first;
        }
        it->second.listeners.push_back({&queue, std::move(listener)});
        wake();
        return kNoError;
    }

    Status addDeviceListListener(dispatch::Queue& queue, DeviceListListener listener) override {
        if (!listener) return EINVAL;
        if (startError_) return startError_;
        std::lock_guard lock(m_);
        listListeners_.push_back({&queue, std::move(listener)});
        return kNoError;
    }

  private:
    struct Read {
        std::optional<std::uint32_t> value;
        Status error = kNoError;
        bool anyOpen = false;
        bool substreamRunning = false;
    };

    static std::uint64_t key(MediaType type, ObjectID id) {
        return (std::uint64_t(type == MediaType::Audio) << 32) | id;
    }

    // The first listing waits for the sound server's sources; a server that does not answer
    // in time is not waited for again (its sources join when it answers).
    void waitForGraph() {
        std::unique_lock lock(m_);
        if (!graphCv_.wait_for(lock, kGraphWait, [this] { return graphSettled_; }))
            graphSettled_ = true;
    }

    // The graph's sources that no discovered card stands for, as devices. With m_ held.
    void addGraphSources(std::vector<std::shared_ptr<LinuxCaptureDevice>>& audio) {
        for (const auto& source : graphSources_) {
            if (source.name.empty()) continue;
            bool hasCard =
                source.alsaCard && std::any_of(audio.begin(), audio.end(), [&](const auto& device) {
                    return device->card == source.alsaCard;
                });
            if (hasCard) continue;
            auto [at, added] = sourceIDs_.try_emplace(
                source.name, kSoundSourceObjectBase + ObjectID(sourceIDs_.size()));
            auto device = std::make_shared<LinuxCaptureDevice>();
            device->type = MediaType::Audio;
            device->id = at->second;
            device->unique = "source:" + source.name;
            device->name = source.description.empty() ? source.name : source.description;
            device->graphSource = source.name;
            device->source = InputSource{source.name, device->name};
            audio.push_back(std::move(device));
        }
    }

    std::vector<std::shared_ptr<LinuxCaptureDevice>> discover(MediaType type) {
        if (type == MediaType::Video) return discoverVideo(roots_);
        auto audio = discoverAudio(roots_);
        addGraphSources(audio);
        return audio;
    }

    std::shared_ptr<LinuxCaptureDevice> find(MediaType type, ObjectID id) {
        if (type == MediaType::Audio && id >= kSoundSourceObjectBase) {
            for (auto& device : discover(type))
                if (device->id == id) return device;
            return nullptr;
        }
        return findDevice(roots_, type, id);
    }

    const GraphSource* graphSource(const std::string& name) const {
        for (const auto& source : graphSources_)
            if (source.name == name) return &source;
        return nullptr;
    }

    bool graphCovers(const LinuxCaptureDevice& device) const {
        return device.card &&
               std::any_of(graphSources_.begin(), graphSources_.end(),
                           [&](const GraphSource& s) { return s.alsaCard == device.card; });
    }

    bool graphRuns(const LinuxCaptureDevice& device) const {
        return std::any_of(graphSources_.begin(), graphSources_.end(), [&](const GraphSource& s) {
            return s.running && ((device.card && s.alsaCard == device.card) ||
                                 (!device.graphSource.empty() && s.name == device.graphSource));
        });
    }

    // With m_ held; the reads are small and never block on a device.
    Read readValue(const LinuxCaptureDevice& device, long openCount,
                   OpenStatusFiles* statusFiles = nullptr) const {
        Read read;
        int error = 0;
        if (device.type == MediaType::Video) {
            if (openCount > 0) {
                read.value = 1;
                return read;
            }
            auto held = someProcessHolds(roots_.procfs, device.nodes.front().node, error);
            if (!held) {
                read.error = error ? error : EIO;
                return read;
            }
            read.value = *held ? 1 : 0;
            return read;
        }
        if (!device.graphSource.empty()) {
            if (!graphSource(device.graphSource)) {
                read.error = ENODEV;
                return read;
            }
            read.value = graphRuns(device) ? 1 : 0;
            return read;
        }
        auto state = readAudioState(device, error, statusFiles);
        const bool graph = graphRuns(device);
        if (!state && !graph) {
            read.error = error ? error : EIO;
            return read;
        }
        if (state) {
            read.anyOpen = state->anyOpen;
            read.substreamRunning = state->running;
        }
        read.value = (read.substreamRunning || graph) ? 1 : 0;
        return read;
    }

    Status watchNodes(Watch& watch) {
        for (auto& node : watch.device->nodes) {
            int wd = ::inotify_add_watch(inotify_.get(), node.node.c_str(), kNodeEvents);
            if (wd < 0) {
                // A camera is known only by its node's events; a microphone can fall back on
                // polling its status files.
                if (watch.type == MediaType::Video) return errno;
                continue;
            }
            watch.nodesWatched = true;
            watch.nodeWatches.push_back(wd);
            nodeWatches_[wd] = key(watch.type, watch.id);
        }
        return kNoError;
    }

    void unwatchNodes(Watch& watch) {
        for (int wd : watch.nodeWatches) {
            auto it = nodeWatches_.find(wd);
            if (it == nodeWatches_.end() || it->second != key(watch.type, watch.id)) continue;
            nodeWatches_.erase(it);
            ::inotify_rm_watch(inotify_.get(), wd);
        }
        watch.nodeWatches.clear();
    }

    void schedulePoll(Watch& watch, Clock::time_point now) {
        if (!watch.device->graphSource.empty()) {
            watch.nextPoll = Clock::time_point::max();  // the graph alone says
            return;
        }
        // Where the graph covers the card it says when a stream starts; a poll is then needed
        // only to see a running substream stop.
        const bool covered = graphCovers(*watch.device);
        const bool steady =
            covered ? watch.substreamRunning : (watch.anyOpen || !watch.nodesWatched);
        const bool held = !covered && watch.anyOpen && !watch.substreamRunning;
        if (now < watch.burstUntil)
            watch.nextPoll = now + kAudioBurstPeriod;
        else if (held)
            watch.nextPoll = now + kAudioHeldPeriod;
        else if (steady)
            watch.nextPoll = now + kAudioSteadyPeriod;
        else
            watch.nextPoll = Clock::time_point::max();
    }

    void wake() {
        std::uint64_t one = 1;
        if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
    }

    // Re-reads a watched device and tells its listeners when the value changed. With m_ held.
    void refresh(Watch& watch, Clock::time_point now) {
        auto read = readValue(*watch.device, watch.openCount, &watch.statusFiles);
        if (watch.type == MediaType::Audio) {
            if (read.value) {
                watch.anyOpen = read.anyOpen;
                watch.substreamRunning = read.substreamRunning;
            }
            schedulePoll(watch, now);
        }
        // A failed read is no change; the next event or poll tries again.
        if (!read.value || read.value == watch.lastValue) return;
        watch.lastValue = read.value;
        for (auto& registration : watch.listeners) {
            auto listener = registration.listener;
            ObjectID id = watch.id;
            registration.queue->async([listener, id] { listener(id, {kRunningSomewhere}); });
        }
    }

    // Watches on the folders where capture nodes appear; one that is missing now is tried
    // again at the next discovery. With m_ held.
    void watchFolders() {
        const std::pair<Folder, std::filesystem::path> folders[] = {
            {Folder::Dev, roots_.dev},
            {Folder::Snd, roots_.dev / "snd"},
            {Folder::Udev, roots_.udevData}};
        for (const auto& [folder, path] : folders) {
            bool watched =
                std::any_of(folderWatches_.begin(), folderWatches_.end(),
                            [f = folder](const auto& entry) { return entry.second == f; });
            if (watched) continue;
            int wd = ::inotify_add_watch(inotify_.get(), path.c_str(), kFolderEvents);
            if (wd >= 0) folderWatches_[wd] = folder;
        }
    }

    // Discovers both kinds afresh: a watch whose device went is dropped, and the list
    // listeners hear of any change. With m_ held.
    void rescan() {
        rescanAt_ = Clock::time_point::max();
        watchFolders();
        std::map<std::uint64_t, std::string> present;
        for (auto type : {MediaType::Video, MediaType::Audio})
            for (auto& device : discover(type)) present[key(type, device->id)] = device->unique;
        for (auto it = watches_.begin(); it != watches_.end();) {
            auto now = present.find(it->first);
            if (now == present.end() || now->second != it->second.device->unique) {
                unwatchNodes(it->second);
                it = watches_.erase(it);
                continue;
            }
            // A node made anew under the same name (unplugged and plugged in again between
            // two discoveries) is watched again: the old watch went with the old node.
            Watch& watch = it->second;
            const bool lost = std::none_of(watch.nodeWatches.begin(), watch.nodeWatches.end(),
                                           [&](int wd) { return nodeWatches_.count(wd) > 0; });
            if (lost && !watch.device->nodes.empty()) {
                watch.nodeWatches.clear();
                watch.openCount = 0;
                watchNodes(watch);
                refresh(watch, Clock::now());
            }
            ++it;
        }
        if (present == known_) return;
        known_ = std::move(present);
        for (auto& [queue, listener] : listListeners_) queue->async(listener);
    }

    void scheduleRescan(Clock::time_point now) {
        rescanAt_ = std::min(rescanAt_, now + kRescanDelay);
    }

    void handleEvents(Clock::time_point now) {
        alignas(inotify_event) char buffer[16 * 1024];
        for (;;) {
            ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
            if (n <= 0) break;
            std::vector<std::uint64_t> touched;
            bool overflow = false;
            for (char* at = buffer; at < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                at += sizeof(inotify_event) + event->len;
                if (event->mask & IN_Q_OVERFLOW) {
                    overflow = true;
                    continue;
                }
                if (auto folder = folderWatches_.find(event->wd); folder != folderWatches_.end()) {
                    if (event->mask & IN_IGNORED) {
                        folderWatches_.erase(folder);  // the folder went; watched again later
                        scheduleRescan(now);
                    } else if (event->len && isCaptureNodeName(folder->second, event->name)) {
                        scheduleRescan(now);
                    }
                    continue;
                }
                auto node = nodeWatches_.find(event->wd);
                if (node == nodeWatches_.end()) continue;
                if (event->mask & IN_IGNORED) {
                    nodeWatches_.erase(node);  // the node went away
                    scheduleRescan(now);
                    continue;
                }
                auto watch = watches_.find(node->second);
                if (watch == watches_.end()) continue;
                Watch& w = watch->second;
                if (event->mask & IN_OPEN) {
                    if (w.type == MediaType::Video)
                        ++w.openCount;
                    else
                        w.burstUntil = now + kAudioBurstLength;
                }
                // The kernel folds like events that queue up unread, so closes cannot be
                // counted off: after one, the process table decides, and only opens seen
                // since (whose descriptors may not be in the table yet) count.
                if ((event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) &&
                    w.type == MediaType::Video)
                    w.openCount = 0;
                touched.push_back(node->second);
            }
            if (overflow) {
                // Events were lost: forget the counts, let the process table decide, and look
                // for devices afresh.
                for (auto& [k, w] : watches_) {
                    w.openCount = 0;
                    refresh(w, now);
                }
                scheduleRescan(now);
                continue;
            }
            std::sort(touched.begin(), touched.end());
            touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
            for (auto k : touched)
                if (auto it = watches_.find(k); it != watches_.end()) refresh(it->second, now);
        }
    }

    // The graph's news: new or lost sources change the device lists, state changes the
    // microphones' values. With m_ held.
    void takeGraph(Clock::time_point now) {
        graphSources_ = graph_->sources();
        if (graph_->ready() && !graphSettled_) {
            graphSettled_ = true;
            graphCv_.notify_all();
        }
        rescan();
        for (auto& [k, w] : watches_)
            if (w.type == MediaType::Audio) refresh(w, now);
    }

    // True when a connection was made; a failed try changes nothing and is repeated later.
    // PipeWire first (its pulse server speaks pulse too, but its graph is the whole truth),
    // else a PulseAudio server.
    bool connectGraph(Clock::time_point now) {
        graphRetryAt_ = Clock::time_point::max();
        SoundServerGraph* servers[] = {pipewire_.get(), pulse_.get()};
        for (SoundServerGraph* server : servers) {
            if (server->connect()) {
                graph_ = server;
                return true;
            }
        }
        graph_ = pipewire_.get();
        graphRetryAt_ = now + kGraphRetry;
        std::lock_guard lock(m_);
        if (!graphSettled_) {
            graphSettled_ = true;  // no server to wait for
            graphCv_.notify_all();
        }
        return false;
    }

    void run() {
        if (!soundRuntime_.empty()) {
            pipewire_ = pipeWireGraph(soundRuntime_);
            pulse_ = pulseGraph(soundRuntime_);
            graph_ = pipewire_.get();
            connectGraph(Clock::now());
        }
        std::unique_lock lock(m_);
        while (!stopping_) {
            auto now = Clock::now();
            for (auto& [k, w] : watches_)
                if (w.type == MediaType::Audio && w.nextPoll <= now) refresh(w, now);
            if (rescanAt_ <= now) rescan();
            auto next = std::min(rescanAt_, graphRetryAt_);
            for (auto& [k, w] : watches_) next = std::min(next, w.nextPoll);
            int timeout = -1;
            if (next != Clock::time_point::max()) {
                auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
                timeout = int(std::max<long long>(0, wait.count()));
            }
            lock.unlock();
            pollfd fds[3] = {{inotify_.get(), POLLIN, 0},
                             {wake_.get(), POLLIN, 0},
                             {graph_ ? graph_->fd() : -1, POLLIN, 0}};
            int ready = ::poll(fds, 3, timeout);
            // The graph runs its callbacks here, without our lock: they touch only its own
            // state, which only this thread uses.
            bool graphChanged = false;
            if (graph_) {
                const bool wasConnected = graph_->connected();
                if (ready > 0 && (fds[2].revents & POLLIN)) graphChanged = graph_->dispatch();
                if (wasConnected && !graph_->connected())
                    graphRetryAt_ = Clock::now() + kGraphRetry;
                if (!graph_->connected() && graphRetryAt_ <= Clock::now() &&
                    connectGraph(Clock::now()))
                    graphChanged = true;
            }
            lock.lock();
            if (graphChanged) takeGraph(Clock::now());
            if (ready < 0) continue;
            if (fds[1].revents & POLLIN) {
                std::uint64_t count;
                (void)!::read(wake_.get(), &count, sizeof count);
            }
            if (fds[0].revents & POLLIN) handleEvents(Clock::now());
        }
        lock.unlock();
        graph_ = nullptr;
        pipewire_.reset();  // on the thread that drove it
        pulse_.reset();
    }

    const ResolvedRoots roots_;
    const std::filesystem::path soundRuntime_;
    Status startError_ = kNoError;
    UniqueFd inotify_;
    UniqueFd wake_;

    std::mutex m_;
    std::condition_variable graphCv_;
    bool graphSettled_ = false;
    std::map<std::uint64_t, Watch> watches_;
    std::map<int, std::uint64_t> nodeWatches_;
    std::map<int, Folder> folderWatches_;
    std::vector<std::pair<dispatch::Queue*, DeviceListListener>> listListeners_;
    std::map<std::uint64_t, std::string> known_;  // key -> uniqueID of the devices present
    std::vector<GraphSource> graphSources_;
    std::map<std::string, ObjectID> sourceIDs_;  // node.name -> ID, for the system's life
    Clock::time_point rescanAt_ = Clock::time_point::max();
    bool stopping_ = false;

    // The media thread's own.
    std::unique_ptr<SoundServerGraph> pipewire_;
    std::unique_ptr<SoundServerGraph> pulse_;
    SoundServerGraph* graph_ = nullptr;  // the one connected, or the one tried first
    Clock::time_point graphRetryAt_ = Clock::time_point::max();
    std::thread thread_;
};

}  // namespace

std::unique_ptr<MediaSystem> makeLinuxMediaSystem(MediaSettings settings) {
    return std::make_unique<LinuxMediaSystem>(std::move(settings));
}

}  // namespace platform::media
