/*
 * Wraps a transport connection as the agent's ServiceConnection and reduces its ways of breaking
 * to one report. Interruption, invalidation and proxy errors all lead to a shared FailureState,
 * which runs the owner's handler at most once, and not after the owner has closed the connection.
 */
#include "LoginItem/XPCServiceConnection.h"

#include <mutex>

#include "Shared/BuildSettings.h"

namespace sentrel {

namespace {

// Tells the owner once that the connection broke, unless we closed it ourselves.
struct FailureState {
    // Guards the fields below.
    std::mutex m;
    bool failed = false;
    bool closedByUs = false;
    std::function<void()> handler;

    void fail() {
        std::function<void()> run;
        {
            std::lock_guard lock(m);
            if (failed || closedByUs) return;
            failed = true;
            // Moved out and run without the lock, so the handler may itself call invalidate(),
            // which takes the same mutex.
            run = std::move(handler);
        }
        if (run) run();
    }
};

class XPCServiceConnection final : public ServiceConnection {
  public:
    XPCServiceConnection(std::shared_ptr<platform::xpc::Connection> connection,
                         std::shared_ptr<FailureState> state)
        : connection_(std::move(connection)), state_(std::move(state)) {
        // The callback holds the state, not this object, so it stays valid if it runs after the
        // wrapper is gone.
        proxy_ = connection_->remoteObjectProxyWithErrorHandler(
            [state = state_](platform::xpc::ConnectionError) { state->fail(); });
    }
    ~XPCServiceConnection() override { invalidate(); }

    XPCProtocol& proxy() override { return *proxy_; }

    void invalidate() override {
        {
            std::lock_guard lock(state_->m);
            // Set before the transport is closed, so that the invalidation this causes is not
            // reported as a failure.
            state_->closedByUs = true;
        }
        connection_->invalidate();
    }

    void setFailureHandler(std::function<void()> handler) override {
        {
            // A failure may come before the owner has set a handler. The new handler then runs at
            // once, on the calling thread, instead of being stored and never called.
            std::lock_guard lock(state_->m);
            if (!state_->failed) {
                state_->handler = std::move(handler);
                return;
            }
        }
        if (handler) handler();
    }

  private:
    std::shared_ptr<platform::xpc::Connection> connection_;
    std::shared_ptr<FailureState> state_;
    std::shared_ptr<XPCProtocol> proxy_;
};

}  // namespace

platform::xpc::ClientOptions installedServiceOptions() {
    platform::xpc::ClientOptions options;
    options.socketRoot = settings::kSocketRoot;
    return options;
}

std::shared_ptr<ServiceConnection> openXPCServiceConnection(platform::xpc::ClientOptions options) {
    auto connection =
        platform::xpc::Connection::connectToService(settings::kServiceName, std::move(options));
    auto state = std::make_shared<FailureState>();
    // Both handlers are in place before resume(), so an early failure is recorded.
    connection->setInterruptionHandler([state] { state->fail(); });
    connection->setInvalidationHandler([state] { state->fail(); });
    connection->resume();
    return std::make_shared<XPCServiceConnection>(std::move(connection), std::move(state));
}

ServiceConnectionFactory xpcServiceConnectionFactory(platform::xpc::ClientOptions options) {
    // Each call copies the options, so the factory can open any number of connections.
    return [options] { return openXPCServiceConnection(options); };
}

}  // namespace sentrel
