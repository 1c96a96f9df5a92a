#pragma once
// A stand-in for the privileged service behind the agent's connection seam: scripted answers
// with delays, a service that dies or hangs in the middle of a request, and a record of every
// request in the order it arrived.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LoginItem/ServiceConnection.h"
#include "SentrelXPC/XPCProtocol.h"

namespace sentrel::test {

// Blocks whoever waits on it until it is opened.
class Latch {
  public:
    void open();
    void wait();

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

class ServiceDouble : public std::enable_shared_from_this<ServiceDouble> {
  public:
    using Duration = std::chrono::steady_clock::duration;

    enum class Fate {
        Reply,  // answer after the delay
        Die,    // the connection fails after the delay, no answer
        Hang,   // nothing ever comes
        Late,   // answer after the delay even if the connection was closed meanwhile
    };
    struct Answer {
        ProcessList procs = std::vector<pid_t>{};
        Duration delay{};
        Fate fate = Fate::Reply;
        std::shared_ptr<Latch> hold;  // the answer waits for it, after the delay
    };

    static Answer names(ProcessList procs, Duration delay = {}) {
        Answer a;
        a.procs = std::move(procs);
        a.delay = delay;
        return a;
    }
    static Answer dies(Duration delay = {}) {
        Answer a;
        a.delay = delay;
        a.fate = Fate::Die;
        return a;
    }
    static Answer hangs() {
        Answer a;
        a.fate = Fate::Hang;
        return a;
    }
    static Answer late(ProcessList procs, Duration delay) {
        Answer a = names(std::move(procs), delay);
        a.fate = Fate::Late;
        return a;
    }
    static Answer held(ProcessList procs, std::shared_ptr<Latch> hold) {
        Answer a = names(std::move(procs));
        a.hold = std::move(hold);
        return a;
    }

    static std::shared_ptr<ServiceDouble> create() { return std::make_shared<ServiceDouble>(); }

    // Answers are used in order per request name ("initialize", "updateVideoStatus",
    // "updateAudioStatus", "getVideoProcs", "getVideoProcs(polling)", "getAudioProcs");
    // once a name's script is used up, its default answers (an empty list, at once).
    void script(const std::string& request, Answer answer);
    void setDefault(const std::string& request, Answer answer);
    // The factory answers nullptr while refusing.
    void refuseConnections(bool refuse);

    ServiceConnectionFactory factory();

    // "initialize", "updateVideoStatus 1", "getVideoProcs polling=0", ... in arrival order.
    std::vector<std::string> calls() const;
    // Waits until `count` calls have arrived.
    bool waitForCalls(std::size_t count, Duration timeout = std::chrono::seconds(5)) const;
    int connectionsOpened() const;
    int connectionsInvalidated() const;

    // Used by the connections.
    Answer next(const std::string& request, const std::string& call);
    void noteInvalidated();

  private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<std::string> calls_;
    std::map<std::string, std::deque<Answer>> scripts_;
    std::map<std::string, Answer> defaults_;
    bool refuse_ = false;
    int opened_ = 0;
    int invalidated_ = 0;
};

}  // namespace sentrel::test
