/*
 * Mirrors a PulseAudio server's capture sources into a list its owner can copy, with libpulse
 * working on a thread of its own. connect() only starts the attempt; once the context is ready,
 * the loop's thread subscribes to source events, asks for a full listing, and asks again after
 * events. A finished listing replaces the published one under the mutex and wakes the eventfd. The
 * owner waits on fd(), calls dispatch() to drain it and learn whether something changed, then
 * calls sources(). After a lost connection dispatch() lets the old context go, which allows
 * connect() to start a new one.
 */
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform/linux/SoundServerGraph.h"

#include <pulse/pulseaudio.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string_view>

#include "Platform/UniqueFd.h"

namespace platform::media::linux_detail {

class PulseGraph final : public SoundServerGraph {
  public:
    // Connects to `runtimeFolder`/pulse/native when asked to (connect()).
    explicit PulseGraph(std::filesystem::path runtimeFolder);
    ~PulseGraph() override;
    PulseGraph(const PulseGraph&) = delete;
    PulseGraph& operator=(const PulseGraph&) = delete;

    bool connect() override;
    bool connected() const override;
    bool ready() const override;
    const std::string& error() const override;
    int fd() const override;
    bool dispatch() override;
    std::vector<GraphSource> sources() const override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

namespace {

// More sources than any desktop has; a server that lists more is not followed past them.
constexpr std::size_t kMaxSources = 256;

// Null properties or a missing key give the fallback, or an empty string without one. Values are
// cut at 256 bytes.
std::string text(const pa_proplist* props, const char* key, const char* fallback = nullptr) {
    const char* value = props ? pa_proplist_gets(props, key) : nullptr;
    if (!value) value = fallback;
    return value ? std::string(value).substr(0, 256) : std::string();
}

// The first key whose whole value is a number of at least 0 wins: "2" gives 2, while "2a", "-1" or
// an empty value moves on to the next key.
std::optional<int> cardNumber(const pa_proplist* props) {
    for (const char* key : {"alsa.card", "api.alsa.card"}) {
        std::string value = text(props, key);
        if (value.empty()) continue;
        int number = -1;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
        if (ec == std::errc() && end == value.data() + value.size() && number >= 0) return number;
    }
    return std::nullopt;
}

}  // namespace

// Callbacks get a raw pointer to this object, so it must keep its address while the loop runs. Two
// locks are in play: the loop's own for libpulse calls, and m for what the threads share.
struct PulseGraph::Impl {
    std::filesystem::path runtime;
    std::string error;
    // Non-blocking, so dispatch() returns at once when nothing was signalled.
    UniqueFd wake{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;  // touched with the loop's lock held

    // Written on the loop's thread, read on the owner's; guarded by m.
    mutable std::mutex m;
    std::vector<GraphSource> list;
    bool isReady = false;
    bool lost = false;
    bool changed = false;
    // A listing asked for while another is on its way is asked again when that one ends.
    bool listing = false;
    bool listAgain = false;
    // Filled source by source, so sources() keeps giving the last complete list meanwhile.
    std::vector<GraphSource> pending;

    explicit Impl(std::filesystem::path folder) : runtime(std::move(folder)) {}

    // The order matters: once the loop's thread is joined no callback can run, so the context is
    // dropped without the lock, and the loop it was built on is freed last.
    ~Impl() {
        if (loop) pa_threaded_mainloop_stop(loop);  // joins its thread
        dropContext();
        if (loop) pa_threaded_mainloop_free(loop);
    }

    // Signals add up in the counter and one read clears them. A failed write on a full counter
    // loses nothing, since the fd is then readable already.
    void signal() {
        std::uint64_t one = 1;
        if (wake) (void)!::write(wake.get(), &one, sizeof one);
    }

    // The loop's thread is stopped, or its lock held.
    void dropContext() {
        if (!context) return;
        // Callbacks go first: disconnecting ends the context's state, which would otherwise call
        // onState and report a loss.
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
    }

    bool connect() {
        // True means an attempt exists, perhaps still under way. A lost context also counts until
        // dispatch() drops it.
        if (context) return true;
        if (!wake) {
            error = "cannot make an eventfd";
            return false;
        }
        const std::filesystem::path socket = runtime / "pulse" / "native";
        // The server must be this user's own: its socket theirs, not a link.
        struct stat info {};
        if (::lstat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) ||
            info.st_uid != ::getuid()) {
            error = socket.string() + " is no socket of this user's";
            return false;
        }
        // The loop outlives a single connection and is reused on the next attempt; one that fails
        // to start is freed so a later call can try afresh.
        if (!loop) {
            loop = pa_threaded_mainloop_new();
            if (!loop || pa_threaded_mainloop_start(loop) < 0) {
                error = "cannot start a PulseAudio loop";
                if (loop) pa_threaded_mainloop_free(loop);
                loop = nullptr;
                return false;
            }
        }
        // The loop's thread is already running, so the lock keeps callbacks out until the context
        // is fully set up.
        pa_threaded_mainloop_lock(loop);
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Sentrel Helper");
        bool ok = context != nullptr;
        if (ok) {
            pa_context_set_state_callback(context, &Impl::onState, this);
            const std::string server = "unix:" + socket.string();
            ok = pa_context_connect(context, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
            // Read before dropContext() below releases the context that holds the error number.
            if (!ok) error = std::string("PulseAudio: ") + pa_strerror(pa_context_errno(context));
        } else {
            error = "cannot make a PulseAudio context";
        }
        if (!ok) dropContext();
        pa_threaded_mainloop_unlock(loop);
        if (ok) {
            std::lock_guard lock(m);
            lost = false;
            error.clear();
        }
        return ok;
    }

    // Loop thread.
    static void onState(pa_context* context, void* data) {
        auto* self = static_cast<Impl*>(data);
        switch (pa_context_get_state(context)) {
            case PA_CONTEXT_READY:
                // Subscribing comes before the listing, so a source that changes while the list is
                // being made still brings an event.
                pa_context_set_subscribe_callback(context, &Impl::onEvent, self);
                pa_operation_unref(
                    pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr));
                self->requestList(context);
                break;
            case PA_CONTEXT_FAILED:
            case PA_CONTEXT_TERMINATED: {
                std::lock_guard lock(self->m);
                self->lost = true;
                self->changed = true;
                self->isReady = false;
                // The owner sees an empty list after a loss. The context itself stays until
                // dispatch(), as this is its own callback.
                self->list.clear();
                self->signal();
                break;
            }
            default:
                break;
        }
    }

    static void onEvent(pa_context* context, pa_subscription_event_type_t, std::uint32_t,
                        void* data) {
        // The event's kind and index are ignored: a full listing covers sources added, changed and
        // removed alike.
        static_cast<Impl*>(data)->requestList(context);
    }

    // Loop thread.
    void requestList(pa_context* context) {
        {
            // Five events during one listing lead to just one more. The mutex is not recursive, so
            // callers must not hold m.
            std::lock_guard lock(m);
            if (listing) {
                listAgain = true;
                return;
            }
            listing = true;
            pending.clear();
        }
        if (pa_operation* op = pa_context_get_source_info_list(context, &Impl::onSource, this))
            pa_operation_unref(op);
        else {
            std::lock_guard lock(m);
            listing = false;
        }
    }

    // Called once for each source with eol at 0, then a last time without one to close the
    // listing.
    static void onSource(pa_context* context, const pa_source_info* info, int eol, void* data) {
        auto* self = static_cast<Impl*>(data);
        if (!eol && info) {
            // A sink's monitor is what plays, not a microphone.
            if (info->monitor_of_sink != PA_INVALID_INDEX) return;
            std::lock_guard lock(self->m);
            if (self->pending.size() >= kMaxSources) return;
            GraphSource source;
            source.nodeID = info->index;
            source.name = info->name ? std::string(info->name).substr(0, 256) : std::string();
            source.description =
                info->description ? std::string(info->description).substr(0, 256) : std::string();
            source.alsaCard = cardNumber(info->proplist);
            source.running = info->state == PA_SOURCE_RUNNING;
            self->pending.push_back(std::move(source));
            return;
        }
        bool again = false;
        {
            std::lock_guard lock(self->m);
            self->listing = false;
            again = std::exchange(self->listAgain, false);
            // Compared by position, so a new order counts as a change, as does one source starting
            // to run.
            bool differs = self->pending.size() != self->list.size();
            for (std::size_t i = 0; !differs && i < self->pending.size(); ++i) {
                const auto &a = self->pending[i], &b = self->list[i];
                differs = a.name != b.name || a.description != b.description ||
                          a.alsaCard != b.alsaCard || a.running != b.running;
            }
            self->list = std::move(self->pending);
            self->pending.clear();
            // The first listing counts as a change even when empty, so the owner learns that the
            // server has answered.
            if (differs || !self->isReady) self->changed = true;
            self->isReady = true;
            self->signal();
        }
        // Asked only after m is released, because requestList() takes it again.
        if (again) self->requestList(context);
    }
};

PulseGraph::PulseGraph(std::filesystem::path runtimeFolder)
    : impl_(std::make_unique<Impl>(std::move(runtimeFolder))) {}

PulseGraph::~PulseGraph() = default;

bool PulseGraph::connect() {
    return impl_->connect();
}

bool PulseGraph::connected() const {
    std::lock_guard lock(impl_->m);
    return impl_->context != nullptr && !impl_->lost;
}

bool PulseGraph::ready() const {
    std::lock_guard lock(impl_->m);
    return impl_->isReady;
}

const std::string& PulseGraph::error() const {
    return impl_->error;
}

int PulseGraph::fd() const {
    return impl_->wake.get();
}

bool PulseGraph::dispatch() {
    // Drained before the flags are read: a signal that comes in between leaves the fd readable for
    // another round, where the reverse order could swallow it.
    std::uint64_t count = 0;
    (void)!::read(impl_->wake.get(), &count, sizeof count);
    bool lost = false, changed = false;
    {
        std::lock_guard lock(impl_->m);
        lost = std::exchange(impl_->lost, false);
        changed = std::exchange(impl_->changed, false);
    }
    // m is released by now. Callbacks take m while the loop's lock is held, so taking the two in
    // the opposite order here could deadlock.
    if (lost && impl_->loop) {
        // Not from its own callback: the context is let go here, on the owner's thread.
        pa_threaded_mainloop_lock(impl_->loop);
        impl_->dropContext();
        pa_threaded_mainloop_unlock(impl_->loop);
    }
    return changed;
}

std::vector<GraphSource> PulseGraph::sources() const {
    std::lock_guard lock(impl_->m);
    return impl_->list;
}

std::unique_ptr<SoundServerGraph> pulseGraph(std::filesystem::path runtimeFolder) {
    return std::make_unique<PulseGraph>(std::move(runtimeFolder));
}

}  // namespace platform::media::linux_detail
