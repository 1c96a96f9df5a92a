#pragma once
// The agent's heartbeat: one request after another to the service while its owner lives, on
// a thread of its own.
//
// The service holds each reply for 3 seconds, so a beat waits at most kReplyTimeout (10 s)
// for it. A beat that gets no reply in time, or whose connection broke (the service died or
// was told to exit), drops that connection; the next beat, 3 seconds later, opens a new one,
// which starts the service again when nobody listens.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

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
    // Stops the beats: a wait for a reply or for the next beat ends at once; joins the thread.
    ~Heartbeat();
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;

    // One beat, without the sleep: a connection when there is none, the request, the bounded
    // wait. True when the reply came.
    bool beat();
    // Beats on the heartbeat's own thread, sleeping the interval after each, until destroyed.
    void start();

    // The agent's heartbeat against the installed service, started; the beats last as long as
    // what is returned.
    static std::shared_ptr<Heartbeat> startAgainstService();

  private:
    void run();

    ConnectionFactory factory_;
    std::chrono::milliseconds replyTimeout_;
    std::chrono::milliseconds interval_;

    std::mutex mutex_;  // guards the two below; never held across a beat's wait
    std::shared_ptr<platform::xpc::Connection> connection_;
    bool stopping_ = false;
    std::condition_variable wake_;
    std::thread thread_;
};

}  // namespace sentrel
