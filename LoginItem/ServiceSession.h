#pragma once
// One connection to the service with bounded waits for its replies.
//
// A reply that does not come within its bound, or a connection that fails, counts as no
// reply: one line is logged at LOG_ERR, the connection is closed, and every later request on
// the session answers nothing at once. Replies that come late land in state that the waiter
// has abandoned (shared by pointer), so they are dropped harmlessly.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "LoginItem/ServiceConnection.h"
#include "Platform/Dispatch.h"

namespace sentrel {

namespace detail {
struct SessionState;
struct ReplySlotBase {
    std::mutex m;
    bool finished = false;  // delivered, failed or abandoned
    bool delivered = false;
    platform::dispatch::Semaphore done;
    void fail();
};
}  // namespace detail

class ServiceSession {
  public:
    using Duration = std::chrono::steady_clock::duration;

    // `stop`, when given, cuts waits short once it turns true.
    explicit ServiceSession(const ServiceConnectionFactory& factory,
                            const std::atomic<bool>* stop = nullptr);
    ~ServiceSession();  // invalidates
    ServiceSession(const ServiceSession&) = delete;
    ServiceSession& operator=(const ServiceSession&) = delete;

    // Sends one request through `send` and waits up to `bound` for the reply that `send`
    // hands to the proxy. nullopt when nothing came in time.
    template <typename T>
    std::optional<T> ask(const std::string& request, Duration bound,
                         const std::function<void(XPCProtocol&, std::function<void(T)>)>& send) {
        struct Slot : detail::ReplySlotBase {
            std::optional<T> value;
        };
        auto slot = std::make_shared<Slot>();
        XPCProtocol* proxy = begin(slot);
        if (!proxy) return std::nullopt;
        send(*proxy, [slot](T value) {
            std::lock_guard lock(slot->m);
            if (slot->finished) return;
            slot->value = std::move(value);
            slot->finished = slot->delivered = true;
            slot->done.signal();
        });
        if (!await(*slot, request, bound)) return std::nullopt;
        std::lock_guard lock(slot->m);
        return slot->value;
    }

    // For replies without values.
    bool ask(const std::string& request, Duration bound,
             const std::function<void(XPCProtocol&, std::function<void()>)>& send);

    void invalidate();
    bool failed() const;

  private:
    XPCProtocol* begin(const std::shared_ptr<detail::ReplySlotBase>& slot);
    bool await(detail::ReplySlotBase& slot, const std::string& request, Duration bound);

    std::shared_ptr<detail::SessionState> state_;
    std::shared_ptr<ServiceConnection> connection_;
    const std::atomic<bool>* stop_;
};

}  // namespace sentrel
