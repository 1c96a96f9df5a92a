/*
 * Plays the privileged service for a test: a factory hands out connections that act as their own
 * proxy, and each request is logged and matched with a scripted or default answer in the shared
 * ServiceDouble. The connection then carries that answer out on its own serial queue, after its
 * delay and hold, as a reply, a failure or silence. Scripts must be set before the request
 * arrives, since the answer is picked at the moment of the call.
 */
#include "tests/support/ServiceDouble.h"

#include <thread>

#include "Platform/Dispatch.h"

namespace sentrel::test {

// The latch does not close again, so a wait that starts after open() returns at once.
void Latch::open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
}

void Latch::wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return open_; });
}

namespace {

class DoubleConnection final : public ServiceConnection,
                               public XPCProtocol,
                               public std::enable_shared_from_this<DoubleConnection> {
  public:
    explicit DoubleConnection(std::shared_ptr<ServiceDouble> service)
        : service_(std::move(service)), queue_(platform::dispatch::makeSerialQueue("double")) {}

    XPCProtocol& proxy() override { return *this; }

    void invalidate() override {
        {
            // Counts a connection once however often it is closed, and not at all if a Die answer
            // already marked it invalid. The lock is released before calling into the double.
            std::lock_guard lock(m_);
            if (invalid_) return;
            invalid_ = true;
        }
        service_->noteInvalidated();
    }

    void setFailureHandler(std::function<void()> handler) override {
        std::lock_guard lock(m_);
        failure_ = std::move(handler);
    }

    void initialize(std::function<void()> reply) override {
        answer("initialize", "initialize", [reply](const ProcessList&) { reply(); });
    }
    void heartBeat(std::function<void(bool)> reply) override {
        answer("heartBeat", "heartBeat", [reply](const ProcessList&) { reply(true); });
    }
    void getAudioProcs(std::function<void(ProcessList)> reply) override {
        answer("getAudioProcs", "getAudioProcs", reply);
    }
    void getVideoProcs(bool polling, std::function<void(ProcessList)> reply) override {
        // Polling and plain requests draw on separate scripts, while the log entry carries the
        // flag as 1 or 0.
        answer(polling ? "getVideoProcs(polling)" : "getVideoProcs",
               std::string("getVideoProcs polling=") + (polling ? "1" : "0"), reply);
    }
    void updateVideoStatus(std::uint32_t status, std::function<void()> reply) override {
        answer("updateVideoStatus", "updateVideoStatus " + std::to_string(status),
               [reply](const ProcessList&) { reply(); });
    }
    void updateAudioStatus(std::uint32_t status, std::function<void()> reply) override {
        answer("updateAudioStatus", "updateAudioStatus " + std::to_string(status),
               [reply](const ProcessList&) { reply(); });
    }
    void whitelistProcess(const std::string& path, std::int64_t device,
                          std::function<void(bool)> reply) override {
        answer("whitelistProcess", "whitelistProcess " + path + " " + std::to_string(device),
               [reply](const ProcessList&) { reply(true); });
    }
    void unWhitelistProcess(const std::string& path, std::int64_t device,
                            std::function<void(bool)> reply) override {
        answer("unWhitelistProcess", "unWhitelistProcess " + path + " " + std::to_string(device),
               [reply](const ProcessList&) { reply(true); });
    }
    void killProcess(std::int32_t pid, std::function<void(bool)> reply) override {
        answer("killProcess", "killProcess " + std::to_string(pid),
               [reply](const ProcessList&) { reply(true); });
    }
    // Nothing is replied, but the call is logged and uses up an answer scripted for it.
    void exit() override { service_->next("exit", "exit"); }

  private:
    // Takes the next answer on the caller's thread, then queues its delivery. A hanging request is
    // still logged and still uses up its script entry.
    void answer(const std::string& request, const std::string& call,
                std::function<void(const ProcessList&)> reply) {
        auto a = service_->next(request, call);
        if (a.fate == ServiceDouble::Fate::Hang) return;
        // The queued task shares ownership of the connection, so it can still run after the client
        // has let go of it.
        auto self = shared_from_this();
        queue_->after(a.delay, [self, a, reply] {
            // Waiting before taking the lock leaves invalidate() free to run meanwhile; the queue
            // is serial, so later answers of this connection wait too.
            if (a.hold) a.hold->wait();
            std::function<void()> failure;
            {
                std::lock_guard lock(self->m_);
                // Checked only after delay and hold, so closing the connection during either drops
                // the answer unless its fate is Late.
                if (self->invalid_ && a.fate != ServiceDouble::Fate::Late) return;
                if (a.fate == ServiceDouble::Fate::Die) {
                    failure = std::move(self->failure_);
                    self->invalid_ = true;
                }
            }
            if (a.fate == ServiceDouble::Fate::Die) {
                // Called without the lock, so the handler may call invalidate() or set a new
                // handler without deadlock.
                if (failure) failure();
                return;
            }
            reply(a.procs);
        });
    }

    std::shared_ptr<ServiceDouble> service_;
    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::mutex m_;
    bool invalid_ = false;
    std::function<void()> failure_;
};

}  // namespace

void ServiceDouble::script(const std::string& request, Answer answer) {
    std::lock_guard lock(m_);
    scripts_[request].push_back(std::move(answer));
}

void ServiceDouble::setDefault(const std::string& request, Answer answer) {
    std::lock_guard lock(m_);
    defaults_[request] = std::move(answer);
}

void ServiceDouble::refuseConnections(bool refuse) {
    std::lock_guard lock(m_);
    refuse_ = refuse;
}

ServiceConnectionFactory ServiceDouble::factory() {
    // The factory does not keep the double alive and yields nullptr once it is gone; open
    // connections do keep it alive.
    std::weak_ptr<ServiceDouble> weak = shared_from_this();
    return [weak]() -> std::shared_ptr<ServiceConnection> {
        auto self = weak.lock();
        if (!self) return nullptr;
        {
            std::lock_guard lock(self->m_);
            if (self->refuse_) return nullptr;
            ++self->opened_;
        }
        return std::make_shared<DoubleConnection>(self);
    };
}

std::vector<std::string> ServiceDouble::calls() const {
    std::lock_guard lock(m_);
    return calls_;
}

bool ServiceDouble::waitForCalls(std::size_t count, Duration timeout) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
}

int ServiceDouble::connectionsOpened() const {
    std::lock_guard lock(m_);
    return opened_;
}

int ServiceDouble::connectionsInvalidated() const {
    std::lock_guard lock(m_);
    return invalidated_;
}

ServiceDouble::Answer ServiceDouble::next(const std::string& request, const std::string& call) {
    std::lock_guard lock(m_);
    calls_.push_back(call);
    cv_.notify_all();
    // For example, with one dies() scripted for heartBeat and no default set, the first call fails
    // and the second gets a plain Answer, which replies true at once.
    auto& script = scripts_[request];
    if (!script.empty()) {
        Answer a = std::move(script.front());
        script.pop_front();
        return a;
    }
    auto it = defaults_.find(request);
    return it == defaults_.end() ? Answer{} : it->second;
}

void ServiceDouble::noteInvalidated() {
    std::lock_guard lock(m_);
    ++invalidated_;
}

}  // namespace sentrel::test
