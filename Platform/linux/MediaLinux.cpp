// The Linux media layer: devices from sysfs and procfs, their running state, and one watcher
// thread that turns node events (and, for microphones, a light status poll) into listener
// calls.
//
// Camera: running while some process holds the node open. The watcher counts the node's open
// and close events, so a holder we may not look into (another user's process) still counts,
// and a fresh open reads 1 before the opener's descriptor is even installed. After every
// close the process table decides: the kernel folds like events that queue up unread.
//
// Microphone: running while one of its capture substreams is in state RUNNING. A substream
// only changes state while its node is open, so the status files are polled only then: every
// kAudioBurstPeriod for kAudioBurstLength after an open (a stream usually starts right after
// it is opened), every kAudioSteadyPeriod while any substream stays open, and not at all while
// every substream is closed.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "Platform/Media.h"
#include "Platform/linux/MediaDiscovery.h"

namespace platform::media {

namespace {

using namespace linux_detail;
using Clock = std::chrono::steady_clock;

constexpr auto kAudioBurstPeriod = std::chrono::milliseconds(5);
constexpr auto kAudioBurstLength = std::chrono::seconds(1);
constexpr auto kAudioSteadyPeriod = std::chrono::milliseconds(100);
// A capture card whose nodes cannot be watched is polled at the steady period all the time.

constexpr std::uint32_t kNodeEvents = IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;

struct Registration {
    dispatch::Queue* queue;
    PropertyListener listener;
};

struct Watch {
    MediaType type = MediaType::Video;
    ObjectID id = 0;
    std::shared_ptr<LinuxCaptureDevice> device;
    std::vector<Registration> listeners;
    std::optional<std::uint32_t> lastValue;
    // Camera: opens of the node seen since its last close, whose descriptors may not be in the
    // process table yet.
    long openCount = 0;
    // Microphone polling.
    bool anyOpen = false;
    bool nodesWatched = false;
    OpenStatusFiles statusFiles;
    Clock::time_point burstUntil{};
    Clock::time_point nextPoll = Clock::time_point::max();
};

class LinuxMediaSystem final : public MediaSystem {
  public:
    explicit LinuxMediaSystem(MediaSettings settings) : roots_(resolveRoots(settings)) {}

    ~LinuxMediaSystem() override {
        if (thread_.joinable()) {
            {
                std::lock_guard lock(m_);
                stopping_ = true;
            }
            wake();
            thread_.join();
        }
        if (inotify_ >= 0) ::close(inotify_);
        if (wakeFd_ >= 0) ::close(wakeFd_);
    }

    std::vector<DevicePtr> devicesWithMediaType(MediaType type) override {
        auto found = type == MediaType::Video ? discoverVideo(roots_) : discoverAudio(roots_);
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
        std::shared_ptr<LinuxCaptureDevice> device;
        long openCount = 0;
        {
            std::lock_guard lock(m_);
            if (auto it = watches_.find(key(type, id)); it != watches_.end()) {
                device = it->second.device;
                openCount = it->second.openCount;
            }
        }
        if (!device) device = findDevice(roots_, type, id);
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
        std::lock_guard lock(m_);
        if (Status status = startThread(); status != kNoError) return status;
        auto it = watches_.find(key(type, id));
        if (it == watches_.end()) {
            auto device = findDevice(roots_, type, id);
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
                schedulePoll(watch, Clock::now());
            }
            it = watches_.emplace(key(type, id), std::move(watch)).first;
        }
        it->second.listeners.push_back({&queue, std::move(listener)});
        wake();
        return kNoError;
    }

  private:
    struct Read {
        std::optional<std::uint32_t> value;
        Status error = kNoError;
        bool anyOpen = false;
    };

    static std::uint64_t key(MediaType type, ObjectID id) {
        return (std::uint64_t(type == MediaType::Audio) << 32) | id;
    }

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
        auto state = readAudioState(device, error, statusFiles);
        if (!state) {
            read.error = error ? error : EIO;
            return read;
        }
        read.value = state->running ? 1 : 0;
        read.anyOpen = state->anyOpen;
        return read;
    }

    Status startThread() {
        if (thread_.joinable()) return kNoError;
        inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify_ < 0) return errno;
        wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeFd_ < 0) {
            Status status = errno;
            ::close(inotify_);
            inotify_ = -1;
            return status;
        }
        thread_ = std::thread([this] { run(); });
        return kNoError;
    }

    Status watchNodes(Watch& watch) {
        for (auto& node : watch.device->nodes) {
            int wd = ::inotify_add_watch(inotify_, node.node.c_str(), kNodeEvents);
            if (wd < 0) {
                // A camera is known only by its node's events; a microphone can fall back on
                // polling its status files.
                if (watch.type == MediaType::Video) return errno;
                continue;
            }
            watch.nodesWatched = true;
            nodeWatches_.emplace(wd, key(watch.type, watch.id));
        }
        return kNoError;
    }

    void schedulePoll(Watch& watch, Clock::time_point now) {
        if (now < watch.burstUntil) {
            watch.nextPoll = now + kAudioBurstPeriod;
        } else if (watch.anyOpen || !watch.nodesWatched) {
            watch.nextPoll = now + kAudioSteadyPeriod;
        } else {
            watch.nextPoll = Clock::time_point::max();
        }
    }

    void wake() {
        std::uint64_t one = 1;
        if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
    }

    // Re-reads a watched device and tells its listeners when the value changed. Called with
    // m_ held; the reads are small and never block on a device.
    void refresh(Watch& watch, Clock::time_point now) {
        auto read = readValue(*watch.device, watch.openCount, &watch.statusFiles);
        if (watch.type == MediaType::Audio) {
            if (read.value) watch.anyOpen = read.anyOpen;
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

    void handleEvents(Clock::time_point now) {
        alignas(inotify_event) char buffer[16 * 1024];
        for (;;) {
            ssize_t n = ::read(inotify_, buffer, sizeof buffer);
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
                auto node = nodeWatches_.find(event->wd);
                if (node == nodeWatches_.end()) continue;
                auto watch = watches_.find(node->second);
                if (watch == watches_.end()) continue;
                if (event->mask & IN_IGNORED) {
                    nodeWatches_.erase(node);  // the node went away
                    continue;
                }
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
                // Events were lost: forget the counts and let the process table decide.
                for (auto& [k, w] : watches_) {
                    w.openCount = 0;
                    refresh(w, now);
                }
                continue;
            }
            std::sort(touched.begin(), touched.end());
            touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
            for (auto k : touched) refresh(watches_.at(k), now);
        }
    }

    void run() {
        std::unique_lock lock(m_);
        while (!stopping_) {
            auto now = Clock::now();
            for (auto& [k, w] : watches_)
                if (w.type == MediaType::Audio && w.nextPoll <= now) refresh(w, now);
            auto next = Clock::time_point::max();
            for (auto& [k, w] : watches_) next = std::min(next, w.nextPoll);
            int timeout = -1;
            if (next != Clock::time_point::max()) {
                auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
                timeout = int(std::max<long long>(0, wait.count()));
            }
            lock.unlock();
            pollfd fds[2] = {{inotify_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            int ready = ::poll(fds, 2, timeout);
            lock.lock();
            if (ready < 0) continue;
            if (fds[1].revents & POLLIN) {
                std::uint64_t count;
                (void)!::read(wakeFd_, &count, sizeof count);
            }
            if (fds[0].revents & POLLIN) handleEvents(Clock::now());
        }
    }

    const ResolvedRoots roots_;
    std::mutex m_;
    std::map<std::uint64_t, Watch> watches_;
    std::map<int, std::uint64_t> nodeWatches_;
    std::thread thread_;
    int inotify_ = -1;
    int wakeFd_ = -1;
    bool stopping_ = false;
};

}  // namespace

std::unique_ptr<MediaSystem> makeLinuxMediaSystem(MediaSettings settings) {
    return std::make_unique<LinuxMediaSystem>(std::move(settings));
}

}  // namespace platform::media
