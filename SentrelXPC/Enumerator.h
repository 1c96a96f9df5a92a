#pragma once
// The service's one enumerator: the idle baselines of the two daemons' senders and of the
// power-management user clients, the loop that refreshes them while the devices are idle,
// and the camera and microphone queries that compare against them.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Registry.h"
#include "SentrelXPC/BaselineWalk.h"
#include "SentrelXPC/EnumeratorInterface.h"
#include "SentrelXPC/EnumeratorProfile.h"
#include "SentrelXPC/EnumeratorSystem.h"
#include "SentrelXPC/MachSenders.h"
#include "Shared/ThreadAnnotations.h"

namespace sentrel {

struct EnumeratorConfig {
    EnumeratorProfile profile;
    std::string portListerPath;
    std::string samplerPath;
    std::shared_ptr<platform::Registry> registry;
    EnumeratorSystem system;
    std::filesystem::path reportFolder = "/tmp";
};

// A snapshot of the seven properties and the audio server the last lookup found, for inspection.
struct EnumeratorState {
    pid_t cameraAssistantProcess = 0;
    // The first daemon of the audio order that runs.
    pid_t coreAudioProcess = 0;
    // Every daemon of the audio order that ran at the last lookup, coreAudioProcess first: the
    // user's media server as a whole, whose shared objects the microphone's sender table counts.
    std::vector<pid_t> audioServerProcesses;
    bool videoActive = false;
    bool audioActive = false;
    std::optional<CountTable> machSendersVideo;
    std::optional<CountTable> machSendersAudio;
    std::optional<CountTable> userClients;
};

class Enumerator : public EnumeratorInterface {
  public:
    static constexpr std::chrono::seconds kBaselinePeriod{30};

    explicit Enumerator(EnumeratorConfig config);
    // Stops the loop and joins its thread.
    ~Enumerator() override;
    Enumerator(const Enumerator&) = delete;
    Enumerator& operator=(const Enumerator&) = delete;

    // The first call starts the loop on a thread of the enumerator's own; later calls ask it
    // for a pass now, as a loop started then would begin with one.
    void start() override;
    // The loop on the calling thread: one pass, then the period's pause, until the enumerator
    // is destroyed.
    void runLoop();
    // One pass of the loop: refreshes the baseline of each idle device.
    void pass() EXCLUDES(mutex_);
    void updateVideoStatus(bool active) override EXCLUDES(mutex_);
    void updateAudioStatus(bool active) override EXCLUDES(mutex_);
    ProcessList enumVideoProcs(bool polling, pid_t client = 0) override EXCLUDES(mutex_);
    ProcessList enumAudioProcs(pid_t client = 0) override EXCLUDES(mutex_);

    EnumeratorState state() const EXCLUDES(mutex_);
    const std::vector<std::string>& ignoredProcs() const { return config_.profile.ignoredProcs; }

  private:
    // What tells the camera's daemon from the microphone's, as data: one road serves both.
    struct Kind;
    static const Kind kVideo, kAudio;

    // index, when given, learns which of the paths the daemon found runs.
    pid_t locateDaemon(pid_t& recorded, const std::vector<std::string>& paths,
                       std::size_t* index = nullptr) REQUIRES(mutex_);
    bool stillDaemon(pid_t pid, const std::string& path) const;
    // The daemons as the last pass found them while they run; looked up only when none was
    // found or it has ended, so a request does not walk the process table.
    pid_t knownDaemon(pid_t recorded, const std::vector<std::string>& paths) const;
    // The kind's daemon, and for a server every later daemon of the order that runs beside
    // it; empty when none runs.
    std::vector<pid_t> locate(const Kind& kind) REQUIRES(mutex_);
    std::vector<pid_t> known(const Kind& kind) REQUIRES(mutex_);
    // The kind's tables from the port lister's tables for its daemons: its senders and, where
    // the kind counts them, the user clients.
    struct KindTables {
        CountTable senders, clients;
    };
    // `askClients`: false keeps the user clients as they are (the media graph not asked).
    KindTables tablesOf(const Kind& kind, const std::vector<CountTable>& tables,
                        const std::vector<pid_t>& daemons, bool askClients = true) REQUIRES(mutex_);
    // A fresh idle baseline of the kind from its daemons' tables.
    void takeBaseline(const Kind& kind, const std::vector<CountTable>& tables,
                      const std::vector<pid_t>& daemons, bool askClients = true) REQUIRES(mutex_);
    void updateStatus(const Kind& kind, bool active) EXCLUDES(mutex_);
    // The senders that grew over the kind's baseline, which moves forward; nullopt (logged)
    // when its daemon does not run.
    // `clients`: where the kind's present user clients go.
    std::optional<std::vector<pid_t>> grownSenders(const Kind& kind, pid_t client,
                                                   CountTable* clients = nullptr) REQUIRES(mutex_);
    // One port lister run for all the daemons given: a table for each, in order.
    std::vector<CountTable> machSenders(const std::vector<pid_t>& daemons);
    CountTable domainUserClients();
    std::vector<pid_t> sample(const std::vector<pid_t>& candidates);
    std::vector<pid_t> grown(const CountTable& current, const std::optional<CountTable>& baseline,
                             pid_t client) const;
    void logError(const std::string& message) const;
    // The period's pause, cut short by start() or the end; false once the enumerator ends.
    bool pause(std::chrono::seconds period);

    const EnumeratorConfig config_;
    // Serialises passes, status updates and queries, the helper programs they run included.
    mutable Mutex mutex_;
    EnumeratorState state_ GUARDED_BY(mutex_);

    std::mutex loopMutex_;  // guards the loop's state below; never held across a pass
    std::condition_variable loopWake_;
    bool passDue_ = false;
    bool stopping_ = false;
    std::thread loop_;
    // The pass's own walks only; requests always walk the whole table.
    BaselineWalk walk_ GUARDED_BY(mutex_);
};

}  // namespace sentrel
