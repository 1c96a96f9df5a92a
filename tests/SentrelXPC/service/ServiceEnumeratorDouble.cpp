// The enumerator of the service's test build: answers from what it was told, so tests can
// see what reached it through the real service and socket.
//   getVideoProcs, polling NO:  [the asking client, which a real query leaves out, then the ids
//                                in Resources/named-pids, one a line]
//   getVideoProcs, polling YES: no array
//   getAudioProcs:              [baseline loop starts asked, video active, audio active]

#include <atomic>
#include <fstream>

#include "Platform/Bundle.h"
#include "SentrelXPC/EnumeratorInterface.h"

namespace sentrel::test {

namespace {

class ServiceEnumeratorDouble final : public EnumeratorInterface {
  public:
    void start() override { ++loops_; }
    void updateVideoStatus(bool active) override { video_ = active; }
    void updateAudioStatus(bool active) override { audio_ = active; }
    ProcessList enumVideoProcs(bool polling, pid_t client) override {
        if (polling) return std::nullopt;
        std::vector<pid_t> named{client};
        if (const auto& bundle = platform::Bundle::main()) {
            std::ifstream in(bundle->resourcePath() / "named-pids");
            for (pid_t pid; in >> pid;) named.push_back(pid);
        }
        return named;
    }
    ProcessList enumAudioProcs(pid_t) override {
        return std::vector<pid_t>{loops_.load(), video_ ? 1 : 0, audio_ ? 1 : 0};
    }

  private:
    std::atomic<int> loops_{0};
    std::atomic<bool> video_{false}, audio_{false};
};

}  // namespace

EnumeratorInterface& serviceEnumerator() {
    static ServiceEnumeratorDouble e;
    return e;
}

}  // namespace sentrel::test
