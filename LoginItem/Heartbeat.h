#pragma once
// The agent's heartbeat: one request after another to the service for the life of the
// process, on a thread of its own.
//
// The service holds each reply for 3 seconds, so a beat waits at most kReplyTimeout (10 s)
// for it. A beat that gets no reply in time, or whose connection broke (the service died or
// was told to exit), drops that connection; the next beat, 3 seconds later, opens a new one,
// which starts the service again when nobody listens.

#include <chrono>
#include <functional>
#include <memory>

#include "Platform/XPC.h"

namespace sentrel {

class Heartbeat {
  public:
    using ConnectionFactory = std::function<std::shared_ptr<platform::xpc::Connection>()>;
    static constexpr std::chrono::milliseconds kReplyTimeout{10000};
    static constexpr std::chrono::milliseconds kInterval{3000};

    explicit Heartbeat(ConnectionFactory factory,
                       std::chrono::milliseconds replyTimeout = kReplyTimeout,
                       std::chrono::milliseconds interval = kInterval);

    // One beat, without the sleep: a connection when there is none, the request, the bounded
    // wait. True when the reply came.
    bool beat();
    // Beats for ever, sleeping the interval after each.
    [[noreturn]] void run();

    // The agent's heartbeat against the installed service, on a detached thread.
    static void startDetached();

  private:
    ConnectionFactory factory_;
    std::chrono::milliseconds replyTimeout_;
    std::chrono::milliseconds interval_;
    std::shared_ptr<platform::xpc::Connection> connection_;
};

}  // namespace sentrel
